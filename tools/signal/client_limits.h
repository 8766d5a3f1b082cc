#pragma once
// What one client can hold of the service, and the checks that hold it to that. The
// service faces strangers on the open internet: connections in all and per address,
// the time to finish the handshake, to authenticate and to make an offer, unanswered
// pings, bytes waiting to be sent, bytes received per second, claims per address and
// per minute, and viewer attempts per ID are all bounded here. Every limit is a flag.
// A host's viewer slots (GM_SIG_SESSIONS_MAX) are taken in pair_viewer and given back
// by the offer deadline here when a viewer holds one without offering.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace gm_signal {

struct Conn;
struct Service;
struct Tcp;

constexpr size_t kMessageMax = 128 * 1024;    // an offer's SDP is at most 32 KiB
constexpr int64_t kLockMinutesMax = 24 * 60;
constexpr int64_t kSweepMs = 100;              // how often the deadlines are looked at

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

// The unit that per-address limits count: an IPv4 address, or the /64 of an IPv6 one
// (a single subscriber commonly holds a whole /64). Empty for a text that is no address.
std::string address_group(GInetAddress* a);
std::string address_group(const std::string& text);
// The client's address group: the peer's, or behind the trusted proxy the last address
// the proxy added to X-Forwarded-For.
std::string client_group(Service* s, SoupServerMessage* msg, const Tcp* tcp);

// Why a new connection from this group is refused, or null.
const char* connection_refusal(Service* s, const std::string& group);
// A new claim for this client, or why not (logged; the host gets "bad" and is closed,
// so it tries again after its back-off).
const char* claim_refusal(Service* s, const Conn* c);
// Counts one viewer attempt for its ID from its address; false when there were too
// many in the last minute (the viewer gets "slow"; refused attempts do not count).
bool count_viewer_attempt(Service* s, const Conn* v);
// Takes a received message of `bytes` from the socket's allowance; false once the
// socket sends more than its rate (every message is parsed, which costs time).
bool within_receive_rate(Service* s, Conn* c, size_t bytes, int64_t now);
// Counts a text of `bytes` handed to libsoup for c; true when more than the limit now
// waits to be sent to it (it does not read).
bool send_queue_over(Service* s, Conn* c, size_t bytes);
// Bytes the kernel has taken from this socket so far (acknowledged or still queued).
uint64_t kernel_taken(GSocket* sock);

// Raises the descriptor limit as far as allowed; the default cap stays below it, so
// that accepting never runs the process out of descriptors.
int connection_cap(int wanted);

// Every kSweepMs: the deadlines of every connection, and once a minute the claims and
// the rate windows.
gboolean on_sweep(gpointer service);

}  // namespace gm_signal
