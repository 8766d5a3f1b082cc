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
    int64_t expires;  // ms tick: receipt of the latest PTR record + TTL
};

constexpr int GM_PEER_TABLE_MAX = 16;

struct gm_peer_table {
    gm_mdns_peer peers[GM_PEER_TABLE_MAX];
    int count;
};

void gm_peer_table_init(gm_peer_table* t);
void gm_peer_table_remove(gm_peer_table* t, const char* name);
void gm_peer_table_on_ptr(gm_peer_table* t, const char* name, uint32_t ttl, int64_t now);
void gm_peer_table_on_srv(gm_peer_table* t, const char* name, const char* host, int port, const char* source_addr);
void gm_peer_table_on_a(gm_peer_table* t, const char* host, const char* addr);
void gm_peer_table_on_txt(gm_peer_table* t, const char* name, const char* key, const char* value);
// 1 when an entry was removed.
int gm_peer_table_expire(gm_peer_table* t, int64_t now);
int gm_mdns_peer_resolved(const gm_mdns_peer* p);
gm_mdns_peer* gm_peer_table_find_key(gm_peer_table* t, const char* key);
int gm_is_net_key(const char* text);
