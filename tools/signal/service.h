#pragma once
// The signalling service's records and what its files share. Everything runs on the one
// main-loop thread, so nothing here is locked.
//
//   main.cpp           listener, main loop and shutdown
//   options.cpp        the command line
//   accept.cpp         accepting TCP connections, the WebSocket upgrade
//   messages.cpp       host and viewer messages, pairing, sending and closing
//   claims.cpp         claimed IDs and the state file
//   client_limits.cpp  what one client can hold, and the deadlines
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "inet/signal_msgs.h"
#include "client_limits.h"

namespace gm_signal {

struct Conn;
struct Service;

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

struct Claim {
    std::string secret_hash;
    Conn* host = nullptr;      // the registered socket, if any
    int64_t locked_until = 0;  // wall-clock ms
    int64_t seen = 0;          // wall-clock s: last time its host was registered
    int64_t claimed = 0;       // wall-clock s: when it was made; 0 for a claim of the old file
    std::string by;            // address group that made it
};

// One accepted TCP connection, from accept until libsoup lets go of its socket's
// connection. That can end on a TLS handshake's worker thread, so the end only queues
// its handling on the main loop, and the socket stays ours until then.
struct Tcp {
    Service* s = nullptr;
    uint64_t serial = 0;
    std::string key;            // "ip port" of the peer
    std::string group;          // address group counted against the per-address cap
    GSocket* sock = nullptr;    // owned reference
    GObject* stream = nullptr;  // its GSocketConnection, not owned; valid until the weak notify
    int64_t deadline = 0;       // monotonic ms to become a WebSocket; 0: none
    Conn* conn = nullptr;       // its WebSocket, once there is one
    bool ending = false;        // shut to make room; no longer counted as live
    Tcp() = default;
    Tcp(const Tcp&) = delete;
    Tcp& operator=(const Tcp&) = delete;
    ~Tcp() {
        if (sock) g_object_unref(sock);
    }
};

struct Conn {
    SoupWebsocketConnection* ws = nullptr;
    GSocket* sock = nullptr;  // owned reference
    uint64_t serial = 0;      // its Tcp's, while that exists
    std::string client;       // address group of the client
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
    int64_t offered_at = 0;   // its first offer; 0: none yet
    bool host_spoke = false;  // the host sent it something after its offer
    bool answered = false;    // the host's answer has been passed on
    bool confirmed = false;   // it sent its confirmation after that answer
};

struct Service {
    Options opt;
    SoupServer* server = nullptr;
    GTlsCertificate* cert = nullptr;
    GSocket* listener = nullptr;
    GSource* accept_src = nullptr;
    bool accept_paused = false;
    int max_connections = 0;
    std::map<uint64_t, std::unique_ptr<Tcp>> tcps;  // by serial
    std::map<std::string, Tcp*> tcp_by_peer;        // the newest for each "ip port"
    uint64_t next_serial = 0;
    size_t tcps_ending = 0;
    // Serials of connections that have not authenticated yet, oldest first: a registered
    // host and a viewer its host has answered are not in it.
    std::set<uint64_t> unproven;
    std::map<std::string, int> tcp_per_group;
    std::map<std::string, int> tcp_per_network;
    std::map<Conn*, std::unique_ptr<Conn>> conns;
    std::map<std::string, Claim> claims;
    std::map<std::string, int> claims_per_group;
    std::map<std::string, int> claims_per_network;
    std::map<std::string, std::deque<int64_t>> claim_times;   // by network
    std::map<std::string, std::deque<int64_t>> viewer_times;  // by "id network"
    FloodLog log_refused, log_evicted, log_accept, log_claims, log_sockets;
    uint64_t next_sid = 0;
    bool dirty = false;
    guint save_timer = 0;
    int64_t last_claim_sweep = 0;
};

inline int64_t now_ms() { return static_cast<int64_t>(gm_now_ms()); }

inline int64_t wall_ms() { return g_get_real_time() / 1000; }

inline int64_t ms_of(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000.0)); }

// The claims' hour (how finely "last seen" is kept, and how much later a host must be
// seen again for its claim to count as used) and their sweep, shortened with --time-scale.
inline int64_t claim_hour_s(const Options& opt) { return std::max<int64_t>(1, std::llround(3600.0 * opt.time_scale)); }
inline int64_t claim_sweep_ms(const Options& opt) {
    return std::max<int64_t>(kSweepMs, std::llround(60000.0 * opt.time_scale));
}

// options.cpp
bool parse_options(int argc, char** argv, Options& opt);

// accept.cpp
GSocket* make_listener(const Options& opt, std::string& error);
void watch_listener(Service* s);
// The weak notify of an accepted socket: its count and entries go.
void on_stream_gone(gpointer data, GObject*);
// A new WebSocket on /v1/share or /v1/view.
void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* ws, gpointer service);

// messages.cpp
void send_msg(Service* s, Conn* c, const gm_json& msg);
// c has shown it is what it says (a registered host, a viewer its host answered): it is
// no longer the first to go when the service is full.
void settle(Service* s, Conn* c);
void close_conn(Conn* c, gushort code);
// The socket's part in its pairings ends at once, without waiting for libsoup to
// notice the end (it may be busy reading a flood).
void hard_close(Service* s, Conn* c);
// A viewer's pairing ends and its socket is closed: its slot goes back at once.
void end_viewer(Service* s, Conn* v);
// A refusal a viewer gets as its last message.
void refuse_viewer(Service* s, Conn* v, gm_sig why);
// Ends a connection at the transport, for peers that will not take part in a close
// handshake; libsoup then sees the end and reports the socket closed.
void shut_socket(GSocket* sock);
// Pairs a new viewer with the host registered under its ID, or refuses it.
void pair_viewer(Service* s, Conn* v);
// The WebSocket's handlers, user data the Conn.
void on_message(SoupWebsocketConnection*, gint kind, GBytes* bytes, gpointer conn);
void on_pong(SoupWebsocketConnection*, GBytes*, gpointer conn);
void on_closed(SoupWebsocketConnection* ws, gpointer conn);

// claims.cpp
// Only the normal form: nine digits, nothing else.
bool id_valid(const std::string& id);
bool load_claims(Service* s);
// Whether the state file's folder takes the file; says why not on stderr.
bool state_writable(Service* s);
bool save_claims(Service* s);
// Changes reach the file within a second; a burst of them is one write.
void mark_dirty(Service* s);
// Records that the claim's host is registered now, to the hour.
void claim_seen(Service* s, Claim& claim);
// Lets go of claims whose host has been away longer than --claim-days, and of claims
// never used again after --claim-trial-hours; no other claim is ever dropped.
void sweep_claims(Service* s);
// Counts a claim made by (or loaded for) an address group, or its end.
void count_claim(Service* s, const std::string& by, int delta);
// Secrets are kept only as a digest.
std::string secret_digest(const std::string& secret);
bool same_digest(const std::string& a, const std::string& b);

}  // namespace gm_signal
