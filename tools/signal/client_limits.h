#pragma once
// What one client can hold of the service, and the checks that hold it to that. The
// service faces strangers on the open internet: connections in all and per address,
// the time to finish the handshake, to authenticate and to make an offer, unanswered
// pings, bytes waiting to be sent, bytes received per second, claims per address and
// per minute, viewer slots and viewer attempts per ID are all bounded here. Every
// limit is a flag.
//
// Addresses are counted in two sizes of group: an IPv4 address or an IPv6 /64 (one
// subscriber commonly holds a whole /64), and the network around it, an IPv6 /48 (what
// one site or customer may hold; for IPv4 the address again), so that one holder of
// many /64s gets no more than one network's share.
//
// A host's viewer slots (GM_SIG_SESSIONS_MAX) are taken in pair_viewer and given back
// by the deadlines here when a viewer holds one that leads nowhere: no offer, no reply
// from the host to its offer, or no confirmation after the host's answer.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace gm_signal {

struct Conn;
struct Service;
struct Tcp;

constexpr size_t kMessageMax = 128 * 1024;  // an offer's SDP is at most 32 KiB
constexpr int64_t kLockMinutesMax = 24 * 60;
constexpr int64_t kSweepMs = 100;  // how often the deadlines are looked at

// Every limit, each a command-line flag; the defaults are never reached by a client
// that follows the protocol (a host authenticates at once and pings every 20 s, a
// viewer makes its offer within seconds).
struct Limits {
    int max_connections = 0;  // 0: 10000, or less to stay below the descriptor limit
    int max_per_address = 128;
    int max_per_network = 512;
    double handshake_s = 10;      // TCP accepted -> WebSocket open
    double auth_s = 10;           // host socket open -> registered
    double offer_s = 30;          // viewer paired -> its offer (the host's own limit)
    double answer_s = 10;         // viewer's offer -> anything from its host
    double confirm_s = 15;        // viewer's offer -> its confirmation of the host's answer
    int viewers_per_network = 4;  // slots of one ID held from one network
    int ping_interval_s = 30;
    double pong_timeout_s = 75;  // nothing heard, pings included, for this long
    int64_t send_queue_max = 1 << 20;
    double receive_kib_s = 256;  // per socket, with a burst of four seconds' worth
    int claims_max = 100000;
    int claims_per_address = 100;
    int claims_per_network = 1000;
    int claims_per_minute = 20;  // per network
    double claim_days = 30;
    double claim_trial_hours = 24;  // for a claim whose host never came back
    int viewer_attempts = 30;       // per ID and network in any minute; more get "slow"
};

// Lines written for what a flood can repeat: at most one per kFloodLogMs of each kind.
struct FloodLog {
    int64_t last = 0;
    bool written = false;
};
constexpr int64_t kFloodLogMs = 10000;
void flood_log(FloodLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The address group: an IPv4 address, or the /64 of an IPv6 one. Empty for a text that
// is no address.
std::string address_group(GInetAddress* a);
std::string address_group(const std::string& text);
// The network of an address group: the /48 of an IPv6 /64, an IPv4 address itself.
std::string network_group(const std::string& group);
// The client's address group: the peer's, or behind the trusted proxy the last address
// the proxy added to X-Forwarded-For.
std::string client_group(Service* s, SoupServerMessage* msg, const Tcp* tcp);

// Why a new connection from this group is refused, or null. With the service full, the
// oldest connection that has not authenticated is shut to make room for it.
const char* connection_refusal(Service* s, const std::string& group);
// True while fewer than per_network viewers from v's network hold a slot of host h.
bool viewer_slot_free(const Conn* h, const Conn* v, int per_network);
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
