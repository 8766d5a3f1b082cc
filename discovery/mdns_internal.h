#pragma once
// The mDNS object's inside, shared by its own files and its tests: the record, one
// pass of the thread's loop, the service records and the record handler.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "discovery/dns.h"
#include "discovery/mdns.h"
#include "discovery/peers.h"

constexpr const char* GM_MDNS_SERVICE = "_glimmora._tcp.local.";
constexpr const char* GM_MDNS_SERVICES_NAME = "_services._dns-sd._udp.local.";
constexpr int GM_MDNS_SOCKETS_MAX = 8;
constexpr int GM_MDNS_SCAN_MS = 30000;
// The change callback runs at most this often; a change in between is reported when the
// gap has passed.
constexpr int GM_MDNS_NOTIFY_GAP_MS = 250;
// A record is multicast at most once a second per interface (RFC 6762 section 6).
constexpr int GM_MDNS_MCAST_GAP_MS = 1000;
// Unicast answers: a bucket of this many, refilled at this many per second.
constexpr int GM_MDNS_UNICAST_BURST = 20;
constexpr int GM_MDNS_UNICAST_PER_S = 20;
constexpr uint64_t GM_MDNS_HASH_START = 0x14650FB0739D0383ull;

// One interface: Linux hears no multicast on a socket bound to a unicast address, so each
// socket is bound to 224.0.0.251:5353 (which takes no unicast datagram away from an mDNS
// daemon on this computer), joined to the group on its interface only, and sends through
// that interface with its first address as the source.
struct gm_mdns_socket {
    int fd;
    sockaddr_in addr;  // the interface address (port 0), put into this socket's A records
    in_addr mask;      // its netmask: who is on this link
    int ifindex;
};

struct gm_mdns_iface {
    sockaddr_in addr;
    in_addr mask;
    int ifindex;
};

// Record kinds of the local share, as bits of an answer set.
enum : unsigned {
    GM_MDNS_K_ENUM = 1u << 0,  // the service-enumeration PTR
    GM_MDNS_K_PTR = 1u << 1,
    GM_MDNS_K_SRV = 1u << 2,
    GM_MDNS_K_A = 1u << 3,
    GM_MDNS_K_TXT = 1u << 4,
};
constexpr int GM_MDNS_KINDS = 5;

// Interfaces the adapter scan offers; tests replace it. Returns how many (at most max),
// -1 when the scan failed.
using gm_mdns_scan_fn = int (*)(gm_mdns_iface* out, int max);

struct gm_mdns {
    // lock guards stop, the requested service, the peer table and list_hash.
    std::mutex lock;
    int stop;
    gm_peer_table peers;
    uint64_t list_hash;
    struct {
        char instance[64];
        char camera[256];
        int port;
        int generation;
    } requested;

    // Set before the thread starts.
    std::thread thread;
    gm_mdns_change_fn on_change;
    void* arg;
    char host_name[96];
    gm_mdns_scan_fn scan;
    // An eventfd that set_service and stop write to, so the thread sleeps until its next
    // timer instead of waking to look.
    int wake_fd;
    // The longest single wait (tests that drive passes on a fake clock shorten it).
    int wait_cap_ms;

    // The thread's alone.
    gm_mdns_socket sockets[GM_MDNS_SOCKETS_MAX];
    int socket_count;
    // Bound to 0.0.0.0:5353 for legacy unicast questions, only while no other responder
    // on this computer holds the port (that one answers them then); -1 when none.
    int ucast_fd;
    int64_t sent_at[GM_MDNS_SOCKETS_MAX][GM_MDNS_KINDS];  // last multicast of each record
    double ucast_tokens;
    int64_t ucast_refill;
    int64_t last_notify;
    bool change_pending;
    struct {
        int generation;
        int announcing;
        char instance[64];
        char camera[256];
        int port;
    } applied;
    char instance_name[96];
    int64_t next_announce, next_query, next_scan;
    int announcements_left;
    int query_index;
    uint8_t recv_buf[GM_DNS_MSG_MAX];
    uint8_t send_buf[GM_DNS_MSG_MAX];
    char name1[GM_DNS_NAME_TEXT_MAX + 1];
    char name2[GM_DNS_NAME_TEXT_MAX + 1];
};

// The object without its thread (tests drive its passes); null without memory.
gm_mdns* gm_mdns_create(gm_mdns_change_fn on_change, void* arg);
// One pass of the loop; false once stop was seen (goodbye sent, sockets closed).
bool gm_mdns_pass(gm_mdns* m);
// Closes what is open and frees the object; the thread, if any, has ended.
void gm_mdns_destroy(gm_mdns* m);

// "gm-<label>.local." from a computer name (null: this computer's).
void gm_mdns_make_host_name(char out[96], const char* computer);
uint64_t gm_mdns_list_hash(const gm_peer_table* t);
// The interfaces of an ifaddrs list that take part: IPv4, up, running, multicast, not
// loopback or point-to-point; at most max, duplicates removed.
int gm_mdns_pick_interfaces(const ifaddrs* list, gm_mdns_iface* out, int max);

// Announcement (or goodbye) of the applied service on every socket.
void gm_mdns_announce(gm_mdns* m, bool goodbye);
// The six service records for one socket's address; texts point into m.
void gm_mdns_service_records(const gm_mdns* m, const sockaddr_in& addr, gm_mdns_record out[6]);
// Reads one received message: records of responses into the table, questions into at
// most one multicast and one unicast response. sock is the index of the interface it came
// in on, -1 for none of them; by_unicast when it came to the unicast socket, dest then
// being the address it was sent to.
void gm_mdns_handle_message(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size,
                            bool by_unicast = false, in_addr dest = {});
// Whether addr lies on the link of socket sock (its subnet, or IPv4 link-local).
bool gm_mdns_on_link(const gm_mdns* m, int sock, in_addr addr);
// 1 and the label when the name is an instance of the service type.
int gm_mdns_instance_label(const char* name, size_t len, char out[64]);

// Socket layer.
int gm_mdns_scan_system(gm_mdns_iface* out, int max);
// A socket for one interface, or -1.
int gm_mdns_open_socket(const gm_mdns_iface& i);
// The unicast socket, or -1.
int gm_mdns_open_unicast();
// Whether a socket other than these holds UDP port 5353 for unicast (an mDNS daemon).
bool gm_mdns_port_held_by_other(const int* own, int n);
// One datagram from fd: its length (0 or less: nothing), the sender, the arriving
// interface and the address it was sent to.
int gm_mdns_receive(int fd, uint8_t* buf, size_t cap, sockaddr_in* from, int* ifindex, in_addr* dest);
// A message as it stands, to the group through s.
int gm_mdns_send_raw(const gm_mdns_socket& s, const void* data, size_t len);
// To one address through s's interface, from src (s's own address when it is 0).
int gm_mdns_send_to(const gm_mdns_socket& s, const void* data, size_t len, const sockaddr_in& to, in_addr src);
// Returns what sendmsg returned, 0 when the message did not fit.
int gm_mdns_send_multicast(const gm_mdns_socket& s, uint8_t* buf, const gm_mdns_record* answer,
                           const gm_mdns_record* additional, int count, uint16_t default_class, uint32_t msg_ttl);
