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
constexpr int GM_MDNS_PASS_WAIT_MS = 200;
constexpr int GM_MDNS_SCAN_MS = 30000;
constexpr uint64_t GM_MDNS_HASH_START = 0x14650FB0739D0383ull;

// One interface: Linux hears no multicast on a socket bound to a unicast address, so each
// socket is bound to 0.0.0.0:5353, joined to the group on its interface only, and sends
// through that interface with that address as the source.
struct gm_mdns_socket {
    int fd;
    sockaddr_in addr;  // the interface address (port 0), put into this socket's A records
    int ifindex;
};

struct gm_mdns_iface {
    sockaddr_in addr;
    int ifindex;
};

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

    // The thread's alone.
    gm_mdns_socket sockets[GM_MDNS_SOCKETS_MAX];
    int socket_count;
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
// Handles one question or record of a received message. sock is the index of the socket
// it came in on, -1 for none of them.
void gm_mdns_on_record(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size,
                       const gm_dns_entry* e);
// Reads one received message into the handler.
void gm_mdns_handle_message(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size);
// 1 and the label when the name is an instance of the service type.
int gm_mdns_instance_label(const char* name, size_t len, char out[64]);

// Socket layer.
int gm_mdns_scan_system(gm_mdns_iface* out, int max);
// A socket for one interface, or -1.
int gm_mdns_open_socket(const gm_mdns_iface& i);
// One datagram: its length (0 or less: nothing), the sender and the arriving interface.
int gm_mdns_receive(const gm_mdns_socket& s, uint8_t* buf, size_t cap, sockaddr_in* from, int* ifindex);
// A message as it stands, to the group through s.
int gm_mdns_send_raw(const gm_mdns_socket& s, const void* data, size_t len);
// Each returns what sendmsg returned, 0 when the message did not fit.
int gm_mdns_send_multicast(const gm_mdns_socket& s, uint8_t* buf, const gm_mdns_record* answer,
                           const gm_mdns_record* additional, int count, uint16_t default_class, uint32_t msg_ttl);
int gm_mdns_send_answer(gm_mdns* m, int sock, const sockaddr_in* asker, uint16_t query_id, uint16_t qtype,
                        bool unicast, const char* qname, size_t qname_len, const gm_mdns_record* answer,
                        const gm_mdns_record* additional, int count);
