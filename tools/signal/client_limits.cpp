#include "client_limits.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "service.h"

namespace gm_signal {

namespace {

constexpr int kDescriptorReserve = 64;  // for the state file, TLS and libsoup itself
constexpr int64_t kAttemptWindowMs = 60 * 1000;
constexpr size_t kAttemptKeysMax = 65536;
constexpr int64_t kCloseGraceMs = 3000;  // a close handshake the peer leaves unanswered
// Connections shut to make room that libsoup has not let go of yet; beyond this many the
// new connection is refused, so that the descriptors in use stay within the reserve.
constexpr size_t kEndingMax = kDescriptorReserve / 2;

int count_of(const std::map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Shuts the oldest connection that has not authenticated; false when there is none.
bool evict_oldest_unproven(Service* s) {
    while (!s->unproven.empty()) {
        uint64_t serial = *s->unproven.begin();
        s->unproven.erase(s->unproven.begin());
        auto t = s->tcps.find(serial);
        if (t == s->tcps.end() || t->second->ending) continue;
        Tcp* tcp = t->second.get();
        tcp->ending = true;
        s->tcps_ending++;
        flood_log(s->log_evicted,
                  "gm_signal_server: connection limit reached: closing the oldest connection"
                  " that has not authenticated (%s)\n",
                  tcp->group.c_str());
        if (tcp->conn)
            hard_close(s, tcp->conn);
        else
            shut_socket(tcp->sock);
        return true;
    }
    return false;
}

// Drops times older than the window; true when fewer than `max` remain.
bool under_rate(std::deque<int64_t>& times, int64_t now, int max) {
    while (!times.empty() && now - times.front() >= kAttemptWindowMs) times.pop_front();
    return static_cast<int>(times.size()) < max;
}

void prune_rates(std::map<std::string, std::deque<int64_t>>& m, int64_t now) {
    for (auto it = m.begin(); it != m.end();) {
        if (it->second.empty() || now - it->second.back() >= kAttemptWindowMs)
            it = m.erase(it);
        else
            ++it;
    }
}

}  // namespace

void flood_log(FloodLog& log, const char* format, ...) {
    int64_t now = now_ms();
    if (log.written && now - log.last < kFloodLogMs) return;
    log.written = true;
    log.last = now;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

std::string address_group(GInetAddress* a) {
    if (!a) return "?";
    if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV6) {
        const guint8* b = g_inet_address_to_bytes(a);
        bool mapped = true;
        for (int i = 0; i < 10; i++) mapped = mapped && b[i] == 0;
        mapped = mapped && b[10] == 0xff && b[11] == 0xff;
        if (mapped) {
            char v4[16];
            std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
            return v4;
        }
        char v6[40];
        std::snprintf(v6, sizeof v6, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2], b[3], b[4], b[5],
                      b[6], b[7]);
        return v6;
    }
    gchar* text = g_inet_address_to_string(a);
    std::string out(text);
    g_free(text);
    return out;
}

std::string address_group(const std::string& text) {
    GInetAddress* a = g_inet_address_new_from_string(text.c_str());
    if (!a) return {};
    std::string out = address_group(a);
    g_object_unref(a);
    return out;
}

std::string network_group(const std::string& group) {
    // "xxxx:xxxx:xxxx:xxxx::/64", as address_group writes it
    constexpr size_t kV6Group = 24, kV6Network = 14;
    if (group.size() == kV6Group && group.ends_with("::/64") && group[4] == ':' && group[9] == ':' &&
        group[kV6Network] == ':')
        return group.substr(0, kV6Network) + "::/48";
    return group;
}

std::string client_group(Service* s, SoupServerMessage* msg, const Tcp* tcp) {
    std::string group = tcp ? tcp->group : "?";
    if (s->opt.trusted_proxy.empty() || !tcp || group != s->opt.trusted_proxy) return group;
    const char* xff = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "X-Forwarded-For");
    if (!xff) return group;
    std::string list(xff);
    size_t comma = list.rfind(',');
    std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    std::string forwarded = address_group(last);
    return forwarded.empty() ? group : forwarded;
}

const char* connection_refusal(Service* s, const std::string& group) {
    const Limits& lim = s->opt.lim;
    bool exempt = !s->opt.trusted_proxy.empty() && group == s->opt.trusted_proxy;
    // A group over its share is refused before it can push anyone else out.
    if (!exempt && count_of(s->tcp_per_group, group) >= lim.max_per_address)
        return "too many connections from this address";
    if (!exempt && count_of(s->tcp_per_network, network_group(group)) >= lim.max_per_network)
        return "too many connections from this network";
    size_t live = s->tcps.size() - s->tcps_ending;
    if (live >= static_cast<size_t>(s->max_connections) && (s->tcps_ending >= kEndingMax || !evict_oldest_unproven(s)))
        return "connection limit reached";
    return nullptr;
}

bool viewer_slot_free(const Conn* h, const Conn* v, int per_network) {
    std::string net = network_group(v->client);
    int held = 0;
    for (const auto& [sid, other] : h->viewers) held += network_group(other->client) == net;
    return held < per_network;
}

const char* claim_refusal(Service* s, const Conn* c) {
    const Limits& lim = s->opt.lim;
    std::string net = network_group(c->client);
    size_t max = static_cast<size_t>(lim.claims_max);
    // The last tenth is kept for networks that hold no claim yet, so that one that
    // claims more than its share still leaves newcomers room.
    size_t reserve = std::max<size_t>(1, max / 10);
    int held = count_of(s->claims_per_network, net);
    if (s->claims.size() >= max) return "every claim is in use";
    if (s->claims.size() + reserve >= max && held > 0) return "the last claims are kept for networks that hold none";
    if (count_of(s->claims_per_group, c->client) >= lim.claims_per_address) return "too many claims from this address";
    if (held >= lim.claims_per_network) return "too many claims from this network";
    if (!under_rate(s->claim_times[net], now_ms(), lim.claims_per_minute))
        return "claims from this network come too fast";
    return nullptr;
}

bool count_viewer_attempt(Service* s, const Conn* v) {
    std::string key = v->id + " " + network_group(v->client);
    int64_t now = now_ms();
    if (s->viewer_times.size() >= kAttemptKeysMax) prune_rates(s->viewer_times, now);
    auto times = s->viewer_times.find(key);
    if (times == s->viewer_times.end() && s->viewer_times.size() < kAttemptKeysMax)
        times = s->viewer_times.emplace(key, std::deque<int64_t>{}).first;
    if (times != s->viewer_times.end()) {
        if (!under_rate(times->second, now, s->opt.lim.viewer_attempts)) return false;
        times->second.push_back(now);
    }
    return true;
}

bool within_receive_rate(Service* s, Conn* c, size_t bytes, int64_t now) {
    double rate = s->opt.lim.receive_kib_s * 1024.0;
    c->budget = std::min(4 * rate, c->budget + rate * static_cast<double>(now - c->budget_at) / 1000.0);
    c->budget_at = now;
    c->budget -= static_cast<double>(bytes);
    return c->budget >= 0;
}

bool send_queue_over(Service* s, Conn* c, size_t bytes) {
    if (!c->sock) return false;  // not ours to measure
    size_t n = bytes;
    c->queued += n + (n < 126 ? 2 : n < 65536 ? 4 : 10);
    // What libsoup still holds is what we gave it less what the kernel took; a peer
    // that stops reading makes it grow, and must not grow the service with it.
    uint64_t taken = kernel_taken(c->sock) - c->kernel_base;
    return c->queued > taken && c->queued - taken > static_cast<uint64_t>(s->opt.lim.send_queue_max);
}

uint64_t kernel_taken(GSocket* sock) {
    if (!sock) return 0;
    int fd = g_socket_get_fd(sock);
    tcp_info info{};
    socklen_t len = sizeof info;
    int outq = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(fd, SIOCOUTQ, &outq) != 0) return 0;
    return info.tcpi_bytes_acked + static_cast<uint64_t>(std::max(outq, 0));
}

int connection_cap(int wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted > 0 ? wanted : 1000;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    long room = rl.rlim_cur == RLIM_INFINITY ? 1000000 : static_cast<long>(rl.rlim_cur) - kDescriptorReserve;
    room = std::max(room, 1L);
    if (wanted <= 0) return static_cast<int>(std::min(room, 10000L));
    // A cap given on the command line is kept; running out then only pauses accepting.
    if (wanted > room)
        std::fprintf(stderr, "gm_signal_server: --max-connections %d is above the %ld descriptors left\n", wanted,
                     room);
    return wanted;
}

gboolean on_sweep(gpointer data) {
    auto* s = static_cast<Service*>(data);
    const Limits& lim = s->opt.lim;
    int64_t now = now_ms();
    for (auto& [serial, tcp] : s->tcps) {
        if (tcp->deadline && now >= tcp->deadline) {
            tcp->deadline = 0;
            shut_socket(tcp->sock);  // libsoup sees the end and lets the socket go
        }
    }
    std::vector<Conn*> all;
    for (auto& [c, owned] : s->conns) all.push_back(c);
    for (Conn* c : all) {
        if (!s->conns.count(c)) continue;  // ended meanwhile
        if (c->closing) {
            if (now - c->closing_since >= kCloseGraceMs) shut_socket(c->sock);
            continue;
        }
        if (now - c->last_heard >= ms_of(lim.pong_timeout_s)) {
            hard_close(s, c);  // gone quiet, pings unanswered: a close would go unanswered too
        } else if (c->is_host && !c->registered && now - c->opened >= ms_of(lim.auth_s)) {
            close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        } else if (!c->is_host && c->host) {
            // A slot that leads nowhere goes back: no offer, nothing from the host since
            // the offer, or no confirmation of the host's answer. The host has dropped
            // such a session by then, or is about to.
            bool stuck = c->offered_at == 0 ? now - c->opened >= ms_of(lim.offer_s)
                         : !c->host_spoke   ? now - c->offered_at >= ms_of(lim.answer_s)
                                            : !c->confirmed && now - c->offered_at >= ms_of(lim.confirm_s);
            if (stuck) refuse_viewer(s, c, gm_sig::bad);
        }
    }
    if (now - s->last_claim_sweep >= claim_sweep_ms(s->opt)) {
        s->last_claim_sweep = now;
        sweep_claims(s);
        prune_rates(s->claim_times, now);
        prune_rates(s->viewer_times, now);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace gm_signal
