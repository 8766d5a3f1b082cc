// The mDNS object as a small program, for the tests against avahi and the benchmark.
//
//   mdns_probe share INSTANCE CAMERA PORT [AFTER_MS]
//                                           announce until SIGTERM; with AFTER_MS the object
//                                           runs that long before the service is set, as in
//                                           the program, and "sharing NS" gives the moment
//                                           (CLOCK_REALTIME, nanoseconds) it was set
//   mdns_probe find NAME SECONDS            print "found NAME ADDR PORT PIN" once listed
//   mdns_probe gone NAME SECONDS            wait until NAME is listed, then until it leaves
//   mdns_probe list SECONDS                 after SECONDS, print "NAME ADDR PORT" of each
//                                           camera listed then
//
// find and gone exit 0 on success, 1 on time-out.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "discovery/mdns.h"

namespace {

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

const gm_mdns_peer* listed(gm_mdns* m, const char* name, gm_mdns_peer* buf) {
    const int n = gm_mdns_list(m, buf, GM_PEER_TABLE_MAX);
    for (int i = 0; i < n; ++i)
        if (std::strcmp(buf[i].name, name) == 0) return &buf[i];
    return nullptr;
}

int share(const char* instance, const char* camera, int port, int after_ms) {
    gm_mdns* m = gm_mdns_start(nullptr, nullptr);
    if (!m) return 2;
    if (after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    gm_mdns_set_service(m, instance, camera, port);
    std::printf("sharing %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
    while (!g_term) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gm_mdns_stop(m);
    return 0;
}

int find(const char* name, double seconds, bool until_gone) {
    gm_mdns* m = gm_mdns_start(nullptr, nullptr);
    if (!m) return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    gm_mdns_peer buf[GM_PEER_TABLE_MAX];
    bool seen = false;
    int rc = 1;
    while (!g_term && std::chrono::steady_clock::now() < deadline) {
        const gm_mdns_peer* p = listed(m, name, buf);
        if (p && !seen) {
            std::printf("found %s %s %d %d\n", p->name, p->addr, p->port, p->pin_required);
            std::fflush(stdout);
            seen = true;
            if (!until_gone) {
                rc = 0;
                break;
            }
        } else if (!p && seen) {
            std::printf("gone %s\n", name);
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fflush(stdout);
    gm_mdns_stop(m);
    return rc;
}

int list(double seconds) {
    gm_mdns* m = gm_mdns_start(nullptr, nullptr);
    if (!m) return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_term && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gm_mdns_peer buf[GM_PEER_TABLE_MAX];
    const int n = gm_mdns_list(m, buf, GM_PEER_TABLE_MAX);
    for (int i = 0; i < n; ++i) std::printf("%s %s %d\n", buf[i].name, buf[i].addr, buf[i].port);
    std::fflush(stdout);
    gm_mdns_stop(m);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "share") == 0)
        return share(argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 0);
    if (argc == 4 && std::strcmp(argv[1], "find") == 0) return find(argv[2], std::atof(argv[3]), false);
    if (argc == 4 && std::strcmp(argv[1], "gone") == 0) return find(argv[2], std::atof(argv[3]), true);
    if (argc == 3 && std::strcmp(argv[1], "list") == 0) return list(std::atof(argv[2]));
    std::fprintf(stderr,
                 "usage: mdns_probe share INSTANCE CAMERA PORT [AFTER_MS] | find NAME SECONDS | gone NAME SECONDS | "
                 "list SECONDS\n");
    return 2;
}
