// Signalling service: pairs internet viewers with the host sharing under an ID and
// relays their messages over WebSockets.
//
//   host   --ws /v1/share?id=N-->  [claims: id -> secret hash, host, lock, last seen]
//   viewer --ws /v1/view?id=N--->  paired under a new sid: host gets "from"+"hi",
//                                   viewer gets "ice"; then viewer text -> "from",
//                                   host "to" -> viewer text, unchanged
//
// It faces strangers on the open internet, so everything one client can hold is
// bounded (see Limits): connections in all and per address, time to finish the
// handshake, to authenticate and to make an offer, unanswered pings, bytes waiting to
// be sent, bytes received per second, claims per address and per minute, and viewer
// attempts per ID. The listening
// socket is our own, so a failed accept (no descriptors left) only pauses accepting.
// A claim is never taken from a host seen in the last --claim-days; claims survive a
// restart in the --state file.
//
// Everything runs on the one main-loop thread, so nothing here is locked.
#include "inet/ids.h"
#include "inet/signal_msgs.h"
#include "json_span.h"

#include <glib-unix.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMessageMax = 128 * 1024;    // an offer's SDP is at most 32 KiB
constexpr size_t kViewersPerHost = 8;          // the host keeps no more sessions
constexpr int64_t kLockMinutesMax = 24 * 60;
constexpr int kDescriptorReserve = 64;         // for the state file, TLS and libsoup itself
constexpr int64_t kSweepMs = 100;
constexpr int64_t kAttemptWindowMs = 60 * 1000;
constexpr size_t kAttemptKeysMax = 65536;
constexpr int64_t kCloseGraceMs = 3000;        // a close handshake the peer leaves unanswered
constexpr int64_t kSeenResolutionS = 3600;     // "last seen" is kept to the hour

// Every limit, each a command-line flag; the defaults are never reached by a client
// that follows the protocol (a host authenticates at once and pings every 20 s, a
// viewer makes its offer within seconds).
struct Limits {
    int max_connections = 0;        // 0: 10000, or less to stay below the descriptor limit
    int max_per_address = 128;
    double handshake_s = 10;        // TCP accepted -> WebSocket open
    double auth_s = 10;             // host socket open -> registered
    double offer_s = 30;            // viewer paired -> its offer (the host's own limit)
    int ping_interval_s = 30;
    double pong_timeout_s = 75;     // nothing heard, pings included, for this long
    int64_t send_queue_max = 1 << 20;
    double receive_kib_s = 256;     // per socket, with a burst of four seconds' worth
    int claims_max = 100000;
    int claims_per_address = 100;
    int claims_per_minute = 20;
    double claim_days = 30;
    int viewer_attempts = 30;       // per ID and address in any minute; more get "slow"
};

struct Options {
    std::string listen = "0.0.0.0";
    int port = -1;
    std::string cert, key;
    gm_json ice = gm_json::array();
    double time_scale = 1.0;
    std::string state_file;
    std::string trusted_proxy;
    Limits lim;
};

struct Conn;
struct Service;

struct Claim {
    std::string secret_hash;
    Conn* host = nullptr;       // the registered socket, if any
    int64_t locked_until = 0;   // wall-clock ms
    int64_t seen = 0;           // wall-clock s: last time its host was registered
    std::string by;             // address group that made it
};

// One accepted TCP connection, from accept until libsoup lets go of its socket.
struct Tcp {
    Service* s = nullptr;
    uint64_t serial = 0;
    std::string key;            // "ip port" of the peer
    std::string group;          // address group counted against the per-address cap
    GSocket* sock = nullptr;    // not owned; valid until the weak notify
    int64_t deadline = 0;       // monotonic ms to become a WebSocket; 0: none
};

struct Conn {
    SoupWebsocketConnection* ws = nullptr;
    GSocket* sock = nullptr;    // owned reference
    std::string client;         // address group of the client
    bool is_host = false;
    std::string id;
    bool closing = false;
    int64_t closing_since = 0;
    int64_t opened = 0;
    int64_t last_heard = 0;
    // outgoing bytes handed to libsoup, framing included, and what the kernel had then
    uint64_t queued = 0;
    uint64_t kernel_base = 0;
    // incoming bytes allowed before the socket is closed (every message is parsed)
    double budget = 0;
    int64_t budget_at = 0;
    // host side
    bool registered = false;
    std::string name;
    std::map<std::string, Conn*> viewers;  // by sid
    // viewer side
    std::string sid;
    Conn* host = nullptr;
    bool offered = false;
};

struct Service {
    Options opt;
    SoupServer* server = nullptr;
    GTlsCertificate* cert = nullptr;
    GSocket* listener = nullptr;
    GSource* accept_src = nullptr;
    bool accept_paused = false;
    int max_connections = 0;
    std::map<uint64_t, std::unique_ptr<Tcp>> tcps;     // by serial
    std::map<std::string, Tcp*> tcp_by_peer;          // the newest for each "ip port"
    uint64_t next_serial = 0;
    std::map<std::string, int> tcp_per_group;
    std::map<Conn*, std::unique_ptr<Conn>> conns;
    std::map<std::string, Claim> claims;
    std::map<std::string, int> claims_per_group;
    std::map<std::string, std::deque<int64_t>> claim_times;    // by group
    std::map<std::string, std::deque<int64_t>> viewer_times;   // by "id group"
    uint64_t next_sid = 0;
    bool dirty = false;
    guint save_timer = 0;
    int64_t last_claim_sweep = 0;
};

int64_t now_ms()
{
    return g_get_monotonic_time() / 1000;
}

int64_t wall_ms()
{
    return g_get_real_time() / 1000;
}

int64_t ms_of(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

// Secrets are kept only as a digest.
std::string secret_digest(const std::string& secret)
{
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, secret.c_str(),
                                               static_cast<gssize>(secret.size()));
    std::string out(hex);
    g_free(hex);
    return out;
}

bool same_digest(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The unit that per-address limits count: an IPv4 address, or the /64 of an IPv6 one
// (a single subscriber commonly holds a whole /64).
std::string address_group(GInetAddress* a)
{
    if (!a)
        return "?";
    if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV6) {
        const guint8* b = g_inet_address_to_bytes(a);
        bool mapped = true;
        for (int i = 0; i < 10; i++)
            mapped = mapped && b[i] == 0;
        mapped = mapped && b[10] == 0xff && b[11] == 0xff;
        if (mapped) {
            char v4[16];
            std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
            return v4;
        }
        char v6[40];
        std::snprintf(v6, sizeof v6, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1],
                      b[2], b[3], b[4], b[5], b[6], b[7]);
        return v6;
    }
    gchar* text = g_inet_address_to_string(a);
    std::string out(text);
    g_free(text);
    return out;
}

std::string address_group(const std::string& text)
{
    GInetAddress* a = g_inet_address_new_from_string(text.c_str());
    if (!a)
        return {};
    std::string out = address_group(a);
    g_object_unref(a);
    return out;
}

std::string peer_key(GSocketAddress* addr, std::string* group)
{
    if (!addr || !G_IS_INET_SOCKET_ADDRESS(addr))
        return {};
    auto* in = G_INET_SOCKET_ADDRESS(addr);
    GInetAddress* a = g_inet_socket_address_get_address(in);
    gchar* text = g_inet_address_to_string(a);
    std::string key = std::string(text) + " " + std::to_string(g_inet_socket_address_get_port(in));
    g_free(text);
    if (group)
        *group = address_group(a);
    return key;
}

// Bytes the kernel has taken from this socket so far (acknowledged or still queued).
uint64_t kernel_taken(GSocket* sock)
{
    if (!sock)
        return 0;
    int fd = g_socket_get_fd(sock);
    tcp_info info{};
    socklen_t len = sizeof info;
    int outq = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(fd, SIOCOUTQ, &outq) != 0)
        return 0;
    return info.tcpi_bytes_acked + static_cast<uint64_t>(std::max(outq, 0));
}

// Ends a connection at the transport, for peers that will not take part in a close
// handshake; libsoup then sees the end and reports the socket closed.
void shut_socket(GSocket* sock)
{
    if (sock && !g_socket_is_closed(sock))
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
}

void close_conn(Conn* c, gushort code);
void detach(Service* s, Conn* c);

// The socket's part in its pairings ends at once, without waiting for libsoup to
// notice the end (it may be busy reading a flood).
void hard_close(Service* s, Conn* c)
{
    detach(s, c);
    if (!c->sock) {
        close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        return;
    }
    c->closing = true;
    if (!c->closing_since)
        c->closing_since = now_ms();
    shut_socket(c->sock);
}

void send_text(Service* s, Conn* c, const std::string& text)
{
    if (!c->ws || c->closing || soup_websocket_connection_get_state(c->ws) != SOUP_WEBSOCKET_STATE_OPEN)
        return;
    soup_websocket_connection_send_text(c->ws, text.c_str());
    if (!c->sock)
        return;  // not ours to measure
    size_t n = text.size();
    c->queued += n + (n < 126 ? 2 : n < 65536 ? 4 : 10);
    // What libsoup still holds is what we gave it less what the kernel took; a peer
    // that stops reading makes it grow, and must not grow the service with it.
    uint64_t taken = kernel_taken(c->sock) - c->kernel_base;
    if (c->queued > taken && c->queued - taken > static_cast<uint64_t>(s->opt.lim.send_queue_max)) {
        std::fprintf(stderr, "gm_signal_server: %s: closing a socket that does not read\n",
                     c->client.c_str());
        hard_close(s, c);
    }
}

void send_msg(Service* s, Conn* c, const gm_json& msg)
{
    std::string text;
    if (gm_sig_write(msg, text))
        send_text(s, c, text);
}

void close_conn(Conn* c, gushort code)
{
    if (c->closing)
        return;
    c->closing = true;
    c->closing_since = now_ms();
    if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c->ws, code, nullptr);
}

// A refusal a viewer gets as its last message.
void refuse_viewer(Service* s, Conn* v, gm_sig why)
{
    send_msg(s, v, gm_sig_plain(why));
    close_conn(v, SOUP_WEBSOCKET_CLOSE_NORMAL);
}

// --- claims and their file ---

void mark_dirty(Service* s);

void claim_seen(Service* s, Claim& claim)
{
    int64_t now = wall_ms() / 1000;
    if (now - claim.seen >= kSeenResolutionS) {
        claim.seen = now;
        mark_dirty(s);
    }
}

void forget_claim(Service* s, std::map<std::string, Claim>::iterator it)
{
    auto g = s->claims_per_group.find(it->second.by);
    if (g != s->claims_per_group.end() && --g->second <= 0)
        s->claims_per_group.erase(g);
    s->claims.erase(it);
    mark_dirty(s);
}

// Claims whose host has been away longer than --claim-days are the only ones ever let go.
void sweep_claims(Service* s)
{
    int64_t now = wall_ms() / 1000;
    auto max_age = static_cast<int64_t>(s->opt.lim.claim_days * 86400.0);
    for (auto it = s->claims.begin(); it != s->claims.end();) {
        auto next = std::next(it);
        if (it->second.host)
            claim_seen(s, it->second);
        else if (now - it->second.seen > max_age && it->second.locked_until <= wall_ms())
            forget_claim(s, it);
        it = next;
    }
}

bool write_all(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the state file in one rename, after the new text is on disk.
bool save_claims(Service* s)
{
    const std::string& path = s->opt.state_file;
    if (path.empty())
        return true;
    std::string text = "gm-signal-claims 1\n";
    for (const auto& [id, c] : s->claims)
        text += id + " " + c.secret_hash + " " + std::to_string(c.seen) + " " +
                std::to_string(c.locked_until) + " " + (c.by.empty() ? "-" : c.by) + "\n";
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "gm_signal_server: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_free(dir);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

gboolean on_save_timer(gpointer data)
{
    auto* s = static_cast<Service*>(data);
    s->save_timer = 0;
    if (s->dirty) {
        s->dirty = !save_claims(s);
        if (s->dirty)
            s->save_timer = g_timeout_add_seconds(5, on_save_timer, s);
    }
    return G_SOURCE_REMOVE;
}

// Changes reach the file within a second; a burst of them is one write.
void mark_dirty(Service* s)
{
    if (s->opt.state_file.empty())
        return;
    s->dirty = true;
    if (!s->save_timer)
        s->save_timer = g_timeout_add(1000, on_save_timer, s);
}

bool hex64(const std::string& t)
{
    return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
}

bool id_valid(const std::string& id)
{
    char norm[10];
    // Only the normal form: nine digits, nothing else in the query value.
    return gm_inet_parse_id(id.c_str(), norm) && id == norm;
}

// A missing file is an empty start; one that cannot be read stops the service rather
// than let it hand out IDs that belong to someone.
bool load_claims(Service* s)
{
    const std::string& path = s->opt.state_file;
    if (path.empty())
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return true;
        std::fprintf(stderr, "gm_signal_server: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    if (!std::getline(in, line) || line != "gm-signal-claims 1") {
        std::fprintf(stderr, "gm_signal_server: %s is not a claims file\n", path.c_str());
        return false;
    }
    int lineno = 1, skipped = 0;
    while (std::getline(in, line)) {
        lineno++;
        std::istringstream ls(line);
        std::string id, hash, by, extra;
        int64_t seen = 0, locked = 0;
        if (!(ls >> id >> hash >> seen >> locked >> by) || (ls >> extra) || !id_valid(id) ||
            !hex64(hash) || s->claims.count(id)) {
            skipped++;
            continue;
        }
        Claim c;
        c.secret_hash = hash;
        c.seen = seen;
        c.locked_until = locked;
        c.by = by == "-" ? "" : by;
        s->claims_per_group[c.by]++;
        s->claims.emplace(id, std::move(c));
    }
    if (skipped)
        std::fprintf(stderr, "gm_signal_server: %s: %d unreadable lines skipped\n", path.c_str(), skipped);
    return true;
}

// Drops times older than the window; true when fewer than `max` remain.
bool under_rate(std::deque<int64_t>& times, int64_t now, int max)
{
    while (!times.empty() && now - times.front() >= kAttemptWindowMs)
        times.pop_front();
    return static_cast<int>(times.size()) < max;
}

void prune_rates(std::map<std::string, std::deque<int64_t>>& m, int64_t now)
{
    for (auto it = m.begin(); it != m.end();) {
        if (it->second.empty() || now - it->second.back() >= kAttemptWindowMs)
            it = m.erase(it);
        else
            ++it;
    }
}

// --- host and viewer messages ---

// Ends the host role of c: its viewers lose their pairing and are closed.
void unregister_host(Service* s, Conn* c)
{
    auto it = s->claims.find(c->id);
    if (it != s->claims.end() && it->second.host == c) {
        it->second.host = nullptr;
        claim_seen(s, it->second);
    }
    c->registered = false;
    for (auto& [sid, v] : c->viewers) {
        v->host = nullptr;
        close_conn(v, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    c->viewers.clear();
}

// A new claim for this client, or why not (logged; the host gets "bad" and is closed,
// so it tries again after its back-off).
const char* claim_refusal(Service* s, const Conn* c)
{
    const Limits& lim = s->opt.lim;
    if (static_cast<int>(s->claims.size()) >= lim.claims_max)
        return "every claim is in use";
    auto g = s->claims_per_group.find(c->client);
    if (g != s->claims_per_group.end() && g->second >= lim.claims_per_address)
        return "too many claims from this address";
    if (!under_rate(s->claim_times[c->client], now_ms(), lim.claims_per_minute))
        return "claims from this address come too fast";
    return nullptr;
}

void host_auth(Service* s, Conn* c, const gm_json& msg)
{
    std::string secret, name;
    if (!gm_sig_str(msg, "secret", secret) || !gm_sig_str(msg, "name", name) ||
        !gm_inet_secret_valid(secret.c_str())) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    auto it = s->claims.find(c->id);
    if (it == s->claims.end()) {
        if (const char* why = claim_refusal(s, c)) {
            std::fprintf(stderr, "gm_signal_server: %s: claim refused: %s\n", c->client.c_str(), why);
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
            return;
        }
        s->claim_times[c->client].push_back(now_ms());
        Claim fresh;
        fresh.secret_hash = secret_digest(secret);
        fresh.by = c->client;
        s->claims_per_group[c->client]++;
        it = s->claims.emplace(c->id, std::move(fresh)).first;
        mark_dirty(s);
    } else if (!same_digest(it->second.secret_hash, secret_digest(secret))) {
        send_msg(s, c, gm_sig_plain(gm_sig::taken));
        return;
    }
    Claim& claim = it->second;
    if (claim.host && claim.host != c) {
        // The same host on a new socket: the old one is stale.
        Conn* old = claim.host;
        unregister_host(s, old);
        close_conn(old, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    claim.host = c;
    claim_seen(s, claim);
    c->registered = true;
    c->name = name.substr(0, gm_utf8_cut_len(name.c_str(), name.size(), 63));
    send_msg(s, c, gm_sig_plain(gm_sig::ok));
}

void host_message(Service* s, Conn* c, const std::string& text)
{
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_host, msg, type)) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    if (type == gm_sig::auth) {
        host_auth(s, c, msg);
        return;
    }
    if (type == gm_sig::ping) {
        send_msg(s, c, gm_sig_plain(gm_sig::pong));
        return;
    }
    if (!c->registered) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    switch (type) {
    case gm_sig::name: {
        std::string name;
        if (!gm_sig_str(msg, "name", name)) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        c->name = name.substr(0, gm_utf8_cut_len(name.c_str(), name.size(), 63));
        return;
    }
    case gm_sig::lock: {
        int64_t minutes;
        if (!gm_sig_int(msg, "minutes", minutes) || minutes < 1) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        if (minutes > kLockMinutesMax)
            minutes = kLockMinutesMax;
        auto ms = static_cast<int64_t>(std::llround(static_cast<double>(minutes) * 60000.0 *
                                                    s->opt.time_scale));
        auto it = s->claims.find(c->id);
        if (it != s->claims.end()) {
            it->second.locked_until = std::max(it->second.locked_until, wall_ms() + ms);
            mark_dirty(s);
        }
        return;
    }
    case gm_sig::to: {
        std::string sid;
        std::string_view inner;
        if (!gm_sig_str(msg, "sid", sid) || !gm_sig_inner(msg) ||
            !gm_json_member_span(text, "msg", inner)) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        // Only this host's own viewers can be reached; one that just left is skipped.
        auto v = c->viewers.find(sid);
        if (v != c->viewers.end())
            send_text(s, v->second, std::string(inner));
        return;
    }
    default:
        return;
    }
}

void viewer_message(Service* s, Conn* v, const std::string& text)
{
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_viewer, msg, type)) {
        refuse_viewer(s, v, gm_sig::bad);
        return;
    }
    if (!v->host)
        return;
    if (type == gm_sig::offer)
        v->offered = true;
    // The viewer's own text goes inside the envelope byte for byte; the keys stay in
    // order. A leading byte-order mark, which the parser skips, would make the envelope
    // unreadable, so only what was parsed goes in.
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);
    std::string env = "{\"msg\":" + std::string(body) + ",\"sid\":" + gm_json(v->sid).dump() +
                      ",\"t\":\"from\"}";
    send_text(s, v->host, env);
}

void on_message(SoupWebsocketConnection*, gint kind, GBytes* bytes, gpointer user)
{
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(c->ws), "gm-service"));
    int64_t now = now_ms();
    c->last_heard = now;
    if (c->closing)
        return;
    // Parsing costs time; a client that floods the service is closed, not served.
    double rate = s->opt.lim.receive_kib_s * 1024.0;
    c->budget = std::min(4 * rate, c->budget + rate * static_cast<double>(now - c->budget_at) / 1000.0);
    c->budget_at = now;
    c->budget -= static_cast<double>(g_bytes_get_size(bytes));
    if (c->budget < 0) {
        std::fprintf(stderr, "gm_signal_server: %s: closing a socket that sends too much\n", c->client.c_str());
        hard_close(s, c);
        return;
    }
    if (kind != SOUP_WEBSOCKET_DATA_TEXT) {
        if (c->is_host)
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
        else
            refuse_viewer(s, c, gm_sig::bad);
        return;
    }
    gsize len = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    std::string text(data ? data : "", len);
    if (c->is_host)
        host_message(s, c, text);
    else
        viewer_message(s, c, text);
}

void on_pong(SoupWebsocketConnection*, GBytes*, gpointer user)
{
    static_cast<Conn*>(user)->last_heard = now_ms();
}

// Ends c's part in pairings: a host's viewers are closed, a viewer's host hears "gone".
void detach(Service* s, Conn* c)
{
    if (c->is_host) {
        unregister_host(s, c);
    } else if (Conn* h = c->host) {
        h->viewers.erase(c->sid);
        c->host = nullptr;
        send_msg(s, h, gm_sig_gone(c->sid));
    }
}

void on_closed(SoupWebsocketConnection* ws, gpointer user)
{
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(ws), "gm-service"));
    detach(s, c);
    g_signal_handlers_disconnect_by_data(ws, c);
    auto it = s->conns.find(c);
    if (it != s->conns.end()) {
        g_object_unref(c->ws);
        if (c->sock)
            g_object_unref(c->sock);
        s->conns.erase(it);
    }
}

bool path_is(const char* path, const char* want)
{
    return path && std::strcmp(path, want) == 0;
}

std::string query_id(SoupServerMessage* msg)
{
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (!query)
        return {};
    GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params)
        return {};
    const auto* id = static_cast<const char*>(g_hash_table_lookup(params, "id"));
    std::string out = id ? id : "";
    g_hash_table_unref(params);
    return out;
}

void pair_viewer(Service* s, Conn* v)
{
    // Attempts per ID from one address; refused ones do not count, so a viewer that
    // waits a minute is let in again.
    std::string key = v->id + " " + v->client;
    int64_t now = now_ms();
    if (s->viewer_times.size() >= kAttemptKeysMax)
        prune_rates(s->viewer_times, now);
    auto times = s->viewer_times.find(key);
    if (times == s->viewer_times.end() && s->viewer_times.size() < kAttemptKeysMax)
        times = s->viewer_times.emplace(key, std::deque<int64_t>{}).first;
    if (times != s->viewer_times.end()) {
        if (!under_rate(times->second, now, s->opt.lim.viewer_attempts)) {
            refuse_viewer(s, v, gm_sig::slow);
            return;
        }
        times->second.push_back(now);
    }
    auto it = s->claims.find(v->id);
    if (it != s->claims.end() && it->second.locked_until > wall_ms()) {
        refuse_viewer(s, v, gm_sig::locked);
        return;
    }
    Conn* h = it == s->claims.end() ? nullptr : it->second.host;
    if (!h) {
        refuse_viewer(s, v, gm_sig::offline);
        return;
    }
    if (h->viewers.size() >= kViewersPerHost) {
        refuse_viewer(s, v, gm_sig::busy);
        return;
    }
    v->sid = "s" + std::to_string(++s->next_sid);
    v->host = h;
    h->viewers[v->sid] = v;
    send_msg(s, h, gm_sig_from(v->sid, gm_sig_hi(s->opt.ice)));
    send_msg(s, v, gm_sig_ice(h->name, s->opt.ice));
}

// The client's address group: the peer's, or behind the trusted proxy the last address
// the proxy added to X-Forwarded-For.
std::string client_group(Service* s, SoupServerMessage* msg, const Tcp* tcp)
{
    std::string group = tcp ? tcp->group : "?";
    if (s->opt.trusted_proxy.empty() || !tcp || group != s->opt.trusted_proxy)
        return group;
    const char* xff = soup_message_headers_get_list(soup_server_message_get_request_headers(msg),
                                                    "X-Forwarded-For");
    if (!xff)
        return group;
    std::string list(xff);
    size_t comma = list.rfind(',');
    std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    std::string forwarded = address_group(last);
    return forwarded.empty() ? group : forwarded;
}

void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path,
                  SoupWebsocketConnection* ws, gpointer user)
{
    auto* s = static_cast<Service*>(user);
    std::string key = peer_key(soup_server_message_get_remote_address(msg), nullptr);
    auto t = s->tcp_by_peer.find(key);
    Tcp* tcp = t == s->tcp_by_peer.end() ? nullptr : t->second;

    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    c->is_host = path_is(path, "/v1/share");
    c->id = query_id(msg);
    c->client = client_group(s, msg, tcp);
    c->opened = c->last_heard = c->budget_at = now_ms();
    c->budget = 4 * s->opt.lim.receive_kib_s * 1024.0;
    if (tcp) {
        tcp->deadline = 0;
        c->sock = G_SOCKET(g_object_ref(tcp->sock));
        c->kernel_base = kernel_taken(c->sock);
    }
    g_object_set_data(G_OBJECT(ws), "gm-service", s);
    soup_websocket_connection_set_max_incoming_payload_size(ws, kMessageMax);
    soup_websocket_connection_set_keepalive_interval(ws, static_cast<guint>(s->opt.lim.ping_interval_s));
    g_signal_connect(ws, "message", G_CALLBACK(on_message), c);
    g_signal_connect(ws, "pong", G_CALLBACK(on_pong), c);
    g_signal_connect(ws, "closed", G_CALLBACK(on_closed), c);
    s->conns.emplace(c, std::move(owned));

    bool known_path = c->is_host || path_is(path, "/v1/view");
    if (!known_path || !id_valid(c->id)) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        return;
    }
    if (!c->is_host)
        pair_viewer(s, c);
}

// --- accepting connections ---

void on_socket_gone(gpointer data, GObject*)
{
    auto* tcp = static_cast<Tcp*>(data);
    Service* s = tcp->s;
    auto g = s->tcp_per_group.find(tcp->group);
    if (g != s->tcp_per_group.end() && --g->second <= 0)
        s->tcp_per_group.erase(g);
    auto p = s->tcp_by_peer.find(tcp->key);
    if (p != s->tcp_by_peer.end() && p->second == tcp)
        s->tcp_by_peer.erase(p);
    s->tcps.erase(tcp->serial);  // frees tcp
}

void admit(Service* s, GSocket* sock)
{
    GSocketAddress* remote = g_socket_get_remote_address(sock, nullptr);
    std::string group;
    std::string key = peer_key(remote, &group);
    bool exempt = !s->opt.trusted_proxy.empty() && group == s->opt.trusted_proxy;
    const char* refusal = nullptr;
    if (key.empty())
        refusal = "unusable peer address";
    else if (static_cast<int>(s->tcps.size()) >= s->max_connections)
        refusal = "connection limit reached";
    else if (!exempt && s->tcp_per_group[group] >= s->opt.lim.max_per_address)
        refusal = "too many connections from this address";
    if (refusal) {
        static int64_t last_log = -60000;
        if (now_ms() - last_log >= 10000) {  // a flood must not flood the log too
            last_log = now_ms();
            std::fprintf(stderr, "gm_signal_server: %s: %s\n", group.c_str(), refusal);
        }
        if (s->tcp_per_group.count(group) && s->tcp_per_group[group] == 0)
            s->tcp_per_group.erase(group);
        g_socket_close(sock, nullptr);
        if (remote)
            g_object_unref(remote);
        return;
    }
    g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    GIOStream* stream = G_IO_STREAM(g_socket_connection_factory_create_connection(sock));
    if (s->cert) {
        GError* err = nullptr;
        GIOStream* tls = g_tls_server_connection_new(stream, s->cert, &err);
        g_object_unref(stream);
        if (!tls) {
            std::fprintf(stderr, "gm_signal_server: TLS: %s\n", err ? err->message : "?");
            g_clear_error(&err);
            g_socket_close(sock, nullptr);
            if (remote)
                g_object_unref(remote);
            return;
        }
        stream = tls;
    }
    auto tcp = std::make_unique<Tcp>();
    tcp->s = s;
    tcp->serial = ++s->next_serial;
    tcp->key = key;
    tcp->group = group;
    tcp->sock = sock;
    tcp->deadline = now_ms() + ms_of(s->opt.lim.handshake_s);
    g_object_weak_ref(G_OBJECT(sock), on_socket_gone, tcp.get());
    s->tcp_per_group[group]++;
    s->tcp_by_peer[key] = tcp.get();
    s->tcps.emplace(tcp->serial, std::move(tcp));

    GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
    GError* err = nullptr;
    if (!soup_server_accept_iostream(s->server, stream, local, remote, &err)) {
        std::fprintf(stderr, "gm_signal_server: accept: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        shut_socket(sock);
    }
    g_object_unref(stream);
    if (local)
        g_object_unref(local);
    if (remote)
        g_object_unref(remote);
}

void watch_listener(Service* s);

gboolean on_accept_resume(gpointer data)
{
    auto* s = static_cast<Service*>(data);
    s->accept_paused = false;
    watch_listener(s);
    return G_SOURCE_REMOVE;
}

gboolean on_acceptable(GSocket* listener, GIOCondition, gpointer data)
{
    auto* s = static_cast<Service*>(data);
    for (int i = 0; i < 64; i++) {
        GError* err = nullptr;
        GSocket* sock = g_socket_accept(listener, nullptr, &err);
        if (!sock) {
            bool again = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            if (!again) {
                // Out of descriptors or memory: wait a little and accept again; the
                // connections that are ending free what is missing.
                std::fprintf(stderr, "gm_signal_server: accept: %s; retrying\n", err->message);
                s->accept_paused = true;
                g_source_unref(s->accept_src);
                s->accept_src = nullptr;
                g_timeout_add(100, on_accept_resume, s);
            }
            g_error_free(err);
            return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }
        admit(s, sock);
        g_object_unref(sock);
    }
    return G_SOURCE_CONTINUE;
}

void watch_listener(Service* s)
{
    s->accept_src = g_socket_create_source(s->listener, G_IO_IN, nullptr);
    g_source_set_callback(s->accept_src, G_SOURCE_FUNC(on_acceptable), s, nullptr);
    g_source_attach(s->accept_src, nullptr);
}

// --- the deadlines ---

gboolean on_sweep(gpointer data)
{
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
    for (auto& [c, owned] : s->conns)
        all.push_back(c);
    for (Conn* c : all) {
        if (!s->conns.count(c))
            continue;  // ended meanwhile
        if (c->closing) {
            if (now - c->closing_since >= kCloseGraceMs)
                shut_socket(c->sock);
            continue;
        }
        if (now - c->last_heard >= ms_of(lim.pong_timeout_s)) {
            hard_close(s, c);  // gone quiet, pings unanswered: a close would go unanswered too
        } else if (c->is_host && !c->registered && now - c->opened >= ms_of(lim.auth_s)) {
            close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        } else if (!c->is_host && c->host && !c->offered && now - c->opened >= ms_of(lim.offer_s)) {
            refuse_viewer(s, c, gm_sig::bad);
        }
    }
    if (now - s->last_claim_sweep >= 60000) {
        s->last_claim_sweep = now;
        sweep_claims(s);
        prune_rates(s->claim_times, now);
        prune_rates(s->viewer_times, now);
    }
    return G_SOURCE_CONTINUE;
}

// --- options ---

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool parse_options(int argc, char** argv, Options& opt)
{
    gchar* listen = nullptr;
    gint port = -1;
    gchar* cert = nullptr;
    gchar* key = nullptr;
    gchar* ice = nullptr;
    gchar* state = nullptr;
    gchar* proxy = nullptr;
    gdouble scale = 1.0;
    Limits& lim = opt.lim;
    gdouble queue_kib = static_cast<double>(lim.send_queue_max) / 1024.0;
    gint ping = lim.ping_interval_s;
    GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (default 0.0.0.0)", "ADDR"},
        {"port", 'p', 0, G_OPTION_ARG_INT, &port, "Port; 0 picks a free one (default 8080, 8443 with TLS)", "PORT"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "TLS certificate chain (PEM); serves wss", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "TLS private key (PEM)", "FILE"},
        {"ice", 0, 0, G_OPTION_ARG_STRING, &ice, "ICE servers for viewers: a JSON array, or @FILE holding one", "JSON"},
        {"time-scale", 0, 0, G_OPTION_ARG_DOUBLE, &scale, "Factor on lock durations (tests)", "X"},
        {"state", 0, 0, G_OPTION_ARG_FILENAME, &state, "Keep the claimed IDs in FILE across restarts", "FILE"},
        {"trusted-proxy", 0, 0, G_OPTION_ARG_STRING, &proxy, "Take the client address from X-Forwarded-For of this peer", "ADDR"},
        {"max-connections", 0, 0, G_OPTION_ARG_INT, &lim.max_connections, "Connections in all (default 10000, kept below the descriptor limit)", "N"},
        {"max-per-address", 0, 0, G_OPTION_ARG_INT, &lim.max_per_address, "Connections from one address (default 128)", "N"},
        {"handshake-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.handshake_s, "Seconds to open the WebSocket (default 10)", "S"},
        {"auth-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.auth_s, "Seconds for a host to register (default 10)", "S"},
        {"offer-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.offer_s, "Seconds for a viewer to make its offer (default 30)", "S"},
        {"ping-interval", 0, 0, G_OPTION_ARG_INT, &ping, "Seconds between WebSocket pings (default 30)", "S"},
        {"pong-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.pong_timeout_s, "Seconds of silence, pings unanswered, before a socket is closed (default 75)", "S"},
        {"send-queue-max", 0, 0, G_OPTION_ARG_DOUBLE, &queue_kib, "KiB waiting to be sent to one socket before it is closed (default 1024)", "KIB"},
        {"receive-rate", 0, 0, G_OPTION_ARG_DOUBLE, &lim.receive_kib_s, "KiB per second one socket may send, four seconds' worth at once (default 256)", "KIB"},
        {"claims-max", 0, 0, G_OPTION_ARG_INT, &lim.claims_max, "Claimed IDs in all (default 100000)", "N"},
        {"claims-per-address", 0, 0, G_OPTION_ARG_INT, &lim.claims_per_address, "Claimed IDs made from one address (default 100)", "N"},
        {"claims-per-minute", 0, 0, G_OPTION_ARG_INT, &lim.claims_per_minute, "New claims from one address in any minute (default 20)", "N"},
        {"claim-days", 0, 0, G_OPTION_ARG_DOUBLE, &lim.claim_days, "Days a claim outlives its host's last registration (default 30)", "D"},
        {"viewer-attempts", 0, 0, G_OPTION_ARG_INT, &lim.viewer_attempts, "Viewer connections for one ID from one address in any minute before \"slow\" (default 30)", "N"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* ctx = g_option_context_new("- Glimmora signalling service");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError* err = nullptr;
    bool ok = g_option_context_parse(ctx, &argc, &argv, &err);
    g_option_context_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "gm_signal_server: %s\n", err->message);
        g_error_free(err);
    }
    if (ok && argc > 1) {
        std::fprintf(stderr, "gm_signal_server: unexpected argument %s\n", argv[1]);
        ok = false;
    }
    if (ok && listen)
        opt.listen = listen;
    if (ok && (!cert) != (!key)) {
        std::fprintf(stderr, "gm_signal_server: --cert and --key go together\n");
        ok = false;
    }
    if (ok && cert) {
        opt.cert = cert;
        opt.key = key;
    }
    if (ok && (port < -1 || port > 65535)) {
        std::fprintf(stderr, "gm_signal_server: bad port %d\n", port);
        ok = false;
    }
    opt.port = port >= 0 ? port : (opt.cert.empty() ? 8080 : 8443);
    if (ok && !(scale > 0 && std::isfinite(scale))) {
        std::fprintf(stderr, "gm_signal_server: --time-scale must be above 0\n");
        ok = false;
    }
    opt.time_scale = scale;
    if (ok && ice) {
        std::optional<std::string> text = ice[0] == '@' ? read_file(ice + 1) : std::string(ice);
        if (!text) {
            std::fprintf(stderr, "gm_signal_server: cannot read %s\n", ice + 1);
            ok = false;
        } else {
            opt.ice = gm_json::parse(*text, nullptr, false);
            if (!opt.ice.is_array()) {
                std::fprintf(stderr, "gm_signal_server: --ice is not a JSON array\n");
                ok = false;
            }
        }
    }
    if (ok && state)
        opt.state_file = state;
    if (ok && proxy) {
        opt.trusted_proxy = address_group(std::string(proxy));
        if (opt.trusted_proxy.empty()) {
            std::fprintf(stderr, "gm_signal_server: --trusted-proxy is not an address\n");
            ok = false;
        }
    }
    lim.ping_interval_s = ping;
    lim.send_queue_max = static_cast<int64_t>(queue_kib * 1024.0);
    auto positive = [](double v) { return v > 0 && std::isfinite(v); };
    struct {
        const char* name;
        bool good;
    } checks[] = {
        {"--max-connections", lim.max_connections >= 0},
        {"--max-per-address", lim.max_per_address > 0},
        {"--handshake-timeout", positive(lim.handshake_s)},
        {"--auth-timeout", positive(lim.auth_s)},
        {"--offer-timeout", positive(lim.offer_s)},
        {"--ping-interval", lim.ping_interval_s > 0},
        {"--pong-timeout", positive(lim.pong_timeout_s)},
        {"--send-queue-max", positive(queue_kib) && queue_kib < 1e9},
        {"--receive-rate", positive(lim.receive_kib_s) && lim.receive_kib_s < 1e9},
        {"--claims-max", lim.claims_max > 0},
        {"--claims-per-address", lim.claims_per_address > 0},
        {"--claims-per-minute", lim.claims_per_minute > 0},
        {"--claim-days", positive(lim.claim_days)},
        {"--viewer-attempts", lim.viewer_attempts > 0},
    };
    for (const auto& c : checks) {
        if (ok && !c.good) {
            std::fprintf(stderr, "gm_signal_server: %s must be above 0\n", c.name);
            ok = false;
        }
    }
    g_free(listen);
    g_free(cert);
    g_free(key);
    g_free(ice);
    g_free(state);
    g_free(proxy);
    return ok;
}

// Raises the descriptor limit as far as allowed; the default cap stays below it, so
// that accepting never runs the process out of descriptors.
int connection_cap(int wanted)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return wanted > 0 ? wanted : 1000;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    long room = rl.rlim_cur == RLIM_INFINITY ? 1000000 : static_cast<long>(rl.rlim_cur) - kDescriptorReserve;
    room = std::max(room, 1L);
    if (wanted <= 0)
        return static_cast<int>(std::min(room, 10000L));
    // A cap given on the command line is kept; running out then only pauses accepting.
    if (wanted > room)
        std::fprintf(stderr, "gm_signal_server: --max-connections %d is above the %ld descriptors left\n",
                     wanted, room);
    return wanted;
}

gboolean on_quit_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

GSocket* make_listener(const Options& opt, std::string& error)
{
    GInetAddress* ia = g_inet_address_new_from_string(opt.listen.c_str());
    if (!ia) {
        error = "bad listen address " + opt.listen;
        return nullptr;
    }
    GSocketAddress* addr = g_inet_socket_address_new(ia, static_cast<guint16>(opt.port));
    GError* err = nullptr;
    GSocket* sock = g_socket_new(g_inet_address_get_family(ia), G_SOCKET_TYPE_STREAM,
                                 G_SOCKET_PROTOCOL_TCP, &err);
    g_object_unref(ia);
    bool ok = sock && g_socket_bind(sock, addr, TRUE, &err);
    if (ok) {
        g_socket_set_listen_backlog(sock, 512);
        ok = g_socket_listen(sock, &err);
    }
    g_object_unref(addr);
    if (!ok) {
        error = std::string("listen: ") + (err ? err->message : "?");
        g_clear_error(&err);
        if (sock)
            g_object_unref(sock);
        return nullptr;
    }
    g_socket_set_blocking(sock, FALSE);
    return sock;
}

int run(Service& s)
{
    if (!load_claims(&s))
        return 1;
    GError* err = nullptr;
    if (!s.opt.cert.empty()) {
        s.cert = g_tls_certificate_new_from_files(s.opt.cert.c_str(), s.opt.key.c_str(), &err);
        if (!s.cert) {
            std::fprintf(stderr, "gm_signal_server: certificate: %s\n", err->message);
            g_error_free(err);
            return 1;
        }
    }
    std::string error;
    s.listener = make_listener(s.opt, error);
    if (!s.listener) {
        std::fprintf(stderr, "gm_signal_server: %s\n", error.c_str());
        if (s.cert)
            g_object_unref(s.cert);
        return 1;
    }
    s.max_connections = connection_cap(s.opt.lim.max_connections);
    s.server = soup_server_new("server-header", "gm-signal", nullptr);
    for (const char* path : {"/v1/share", "/v1/view"})
        soup_server_add_websocket_handler(s.server, path, nullptr, nullptr, on_websocket, &s, nullptr);

    // In place before the port is printed: whoever reads it may stop us at once.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    guint intr = g_unix_signal_add(SIGINT, on_quit_signal, loop);

    guint16 port = 0;
    GSocketAddress* local = g_socket_get_local_address(s.listener, nullptr);
    if (local) {
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
    }
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    std::fprintf(stderr, "gm_signal_server: listening on %s://%s:%u, at most %d connections%s%s\n",
                 s.cert ? "wss" : "ws", s.opt.listen.c_str(), static_cast<unsigned>(port),
                 s.max_connections, s.opt.state_file.empty() ? ", claims kept in memory only" : ", claims in ",
                 s.opt.state_file.c_str());

    watch_listener(&s);
    guint sweep = g_timeout_add(static_cast<guint>(kSweepMs), on_sweep, &s);
    s.last_claim_sweep = now_ms();
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_source_remove(sweep);

    int rc = 0;
    if (s.save_timer)
        g_source_remove(s.save_timer);
    if (s.dirty && !save_claims(&s))
        rc = 1;
    if (s.accept_src) {
        g_source_destroy(s.accept_src);
        g_source_unref(s.accept_src);
    }
    if (s.accept_paused)
        g_source_remove_by_user_data(&s);
    g_socket_close(s.listener, nullptr);
    g_object_unref(s.listener);
    soup_server_disconnect(s.server);
    for (auto& [c, owned] : s.conns) {
        g_signal_handlers_disconnect_by_data(c->ws, c);
        g_object_unref(c->ws);
        if (c->sock)
            g_object_unref(c->sock);
    }
    s.conns.clear();
    g_object_unref(s.server);
    // Let libsoup finish with the sockets it still holds.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    for (auto& [serial, tcp] : s.tcps)
        g_object_weak_unref(G_OBJECT(tcp->sock), on_socket_gone, tcp.get());
    s.tcps.clear();
    s.tcp_by_peer.clear();
    if (s.cert)
        g_object_unref(s.cert);
    g_main_loop_unref(loop);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Service s;
    if (!parse_options(argc, argv, s.opt))
        return 2;
    return run(s);
}
