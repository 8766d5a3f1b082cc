// A viewer without a window for the two-copy tests: watches one internet camera and
// prints each status as "status N" until SIGTERM or the first final status.
//   inet_view_client SERVER ID PIN
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "inet/viewer.h"

namespace {

std::atomic<unsigned> g_final{0};

void on_frame(void*, const uint8_t*, size_t) {}

void on_status(void*, unsigned code) {
    std::printf("status %u\n", code);
    std::fflush(stdout);
    if (code != 1) g_final = code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: inet_view_client SERVER ID PIN\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread made below inherits it
    gm_inet_view* v = gm_inet_view_start(argv[1], argv[2], argv[3], on_frame, on_status, nullptr);
    if (!v) return 1;
    timespec tick{0, 100000000};
    while (!g_final) {
        siginfo_t info;
        if (sigtimedwait(&set, &info, &tick) > 0) break;
    }
    gm_inet_view_stop(v);
    return g_final ? 3 : 0;
}
