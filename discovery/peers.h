#pragma once
// The LAN camera table: the other copies that share on this network, as DNS-SD
// browsing found them. A fixed array kept sorted by name, without a lock of its own:
// it lives inside the mDNS object and every call runs under that object's lock.
#include <cstdint>

struct gm_mdns_peer {
    char name[64];   // instance label, the display name; never empty
    char key[72];    // "net:" + name
    char host[256];  // SRV target with its trailing '.'; empty until an SRV record
    char addr[64];   // dotted IPv4; empty until learned
    int port;        // 0 until an SRV record
    int pin_required;
    int64_t expires;    // ms tick: receipt of the latest PTR record + TTL (clamped)
    int64_t created;    // ms tick of the PTR record that made the entry
    char srv_from[16];  // dotted IPv4 of the sender of its latest SRV record; empty before
};

constexpr int GM_PEER_TABLE_MAX = 16;
// A received TTL counts for at most this many seconds (RFC 6762 section 10's ceiling for
// these records), so a stranger's 0xFFFFFFFF holds a slot no longer than any peer.
constexpr uint32_t GM_PEER_TTL_MAX = 4500;
// An entry that no SRV and address have resolved this long after its PTR record leaves.
constexpr int64_t GM_PEER_RESOLVE_MS = 5000;

struct gm_peer_table {
    gm_mdns_peer peers[GM_PEER_TABLE_MAX];
    int count;
};

void gm_peer_table_init(gm_peer_table* t);
void gm_peer_table_remove(gm_peer_table* t, const char* name);
// A new name that finds the table full takes the place of an entry that has expired,
// else of the oldest unresolved one; resolved entries are never pushed out. A name that
// is not valid UTF-8 is ignored.
void gm_peer_table_on_ptr(gm_peer_table* t, const char* name, uint32_t ttl, int64_t now);
// The entry's address comes from the sender of its SRV record: a sender other than the
// last one moves it there, with the new host.
void gm_peer_table_on_srv(gm_peer_table* t, const char* name, const char* host, int port, const char* source_addr);
// Sets the address of every entry of this host whose SRV record came from the same sender
// (source_addr), or that has no address yet: another computer answering for the same host
// name never moves a camera that is already resolved.
void gm_peer_table_on_a(gm_peer_table* t, const char* host, const char* addr, const char* source_addr);
void gm_peer_table_on_txt(gm_peer_table* t, const char* name, const char* key, const char* value);
// Removes entries whose expiry has come and those still unresolved GM_PEER_RESOLVE_MS
// after their creation; 1 when one was removed.
int gm_peer_table_expire(gm_peer_table* t, int64_t now);
// The earliest tick at which expire would remove something; INT64_MAX when never.
int64_t gm_peer_table_next_expiry(const gm_peer_table* t);
int gm_mdns_peer_resolved(const gm_mdns_peer* p);
gm_mdns_peer* gm_peer_table_find_key(gm_peer_table* t, const char* key);
int gm_is_net_key(const char* text);
