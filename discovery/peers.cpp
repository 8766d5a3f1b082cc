#include "discovery/peers.h"

#include <cstring>
#include <limits>

#include "common/text.h"

namespace {

gm_mdns_peer* find_name(gm_peer_table* t, const char* name) {
    for (int i = 0; i < t->count; ++i)
        if (std::strcmp(t->peers[i].name, name) == 0) return &t->peers[i];
    return nullptr;
}

void remove_at(gm_peer_table* t, int i) {
    std::memmove(&t->peers[i], &t->peers[i + 1], sizeof(gm_mdns_peer) * static_cast<size_t>(t->count - i - 1));
    --t->count;
    std::memset(&t->peers[t->count], 0, sizeof(gm_mdns_peer));
}

}  // namespace

void gm_peer_table_init(gm_peer_table* t) { std::memset(t, 0, sizeof *t); }

void gm_peer_table_remove(gm_peer_table* t, const char* name) {
    for (int i = 0; i < t->count; ++i) {
        if (std::strcmp(t->peers[i].name, name) == 0) {
            remove_at(t, i);
            return;
        }
    }
}

void gm_peer_table_on_ptr(gm_peer_table* t, const char* name, uint32_t ttl, int64_t now) {
    if (ttl == 0) {
        gm_peer_table_remove(t, name);
        return;
    }
    if (ttl > GM_PEER_TTL_MAX) ttl = GM_PEER_TTL_MAX;
    const int64_t expires = now + static_cast<int64_t>(ttl) * 1000;
    if (gm_mdns_peer* p = find_name(t, name)) {
        p->expires = expires;
        return;
    }
    // A name that is not text would be a blank row in the camera list.
    if (!name[0] || !gm_utf8_valid(name)) return;
    char cut[64];
    gm_utf8_copy(cut, sizeof cut, name);
    // A name cut to fit may now equal an entry's name.
    if (gm_mdns_peer* p = find_name(t, cut)) {
        p->expires = expires;
        return;
    }
    if (t->count >= GM_PEER_TABLE_MAX) {
        int victim = -1;
        for (int i = 0; i < t->count && victim < 0; ++i)
            if (t->peers[i].expires != 0 && t->peers[i].expires <= now) victim = i;
        for (int i = 0; i < t->count && victim < 0; ++i) {
            if (gm_mdns_peer_resolved(&t->peers[i])) continue;
            victim = i;
            for (int j = i + 1; j < t->count; ++j)
                if (!gm_mdns_peer_resolved(&t->peers[j]) && t->peers[j].created < t->peers[victim].created) victim = j;
        }
        if (victim < 0) return;
        remove_at(t, victim);
    }
    int at = t->count;
    for (int i = 0; i < t->count; ++i) {
        if (std::strcmp(t->peers[i].name, cut) > 0) {
            at = i;
            break;
        }
    }
    std::memmove(&t->peers[at + 1], &t->peers[at], sizeof(gm_mdns_peer) * static_cast<size_t>(t->count - at));
    ++t->count;
    gm_mdns_peer& p = t->peers[at];
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.name, cut, sizeof cut);
    std::memcpy(p.key, "net:", 4);
    std::memcpy(p.key + 4, cut, std::strlen(cut) + 1);
    p.pin_required = 1;
    p.expires = expires;
    p.created = now;
}

void gm_peer_table_on_srv(gm_peer_table* t, const char* name, const char* host, int port, const char* source_addr) {
    gm_mdns_peer* p = find_name(t, name);
    if (!p) return;
    char cut[256];
    gm_utf8_copy(cut, sizeof cut, host);
    bool take = false;
    if (source_addr && std::strcmp(source_addr, p->srv_from) != 0) {
        // Whoever announces the camera now is where it is: its address, its host.
        std::memcpy(p->host, cut, sizeof cut);
        gm_utf8_copy(p->srv_from, sizeof p->srv_from, source_addr);
        take = true;
    } else if (std::strcmp(cut, p->host) != 0) {
        std::memcpy(p->host, cut, sizeof cut);
        p->addr[0] = '\0';
        take = true;
    } else {
        take = p->addr[0] == '\0';
    }
    p->port = port;
    if (source_addr && take) gm_utf8_copy(p->addr, sizeof p->addr, source_addr);
}

void gm_peer_table_on_a(gm_peer_table* t, const char* host, const char* addr, const char* source_addr) {
    for (int i = 0; i < t->count; ++i) {
        gm_mdns_peer& p = t->peers[i];
        if (!p.host[0] || std::strcmp(p.host, host) != 0) continue;
        const bool same_sender = !source_addr || !p.srv_from[0] || std::strcmp(p.srv_from, source_addr) == 0;
        if (same_sender || !p.addr[0]) gm_utf8_copy(p.addr, sizeof p.addr, addr);
    }
}

void gm_peer_table_on_txt(gm_peer_table* t, const char* name, const char* key, const char* value) {
    gm_mdns_peer* p = find_name(t, name);
    if (!p || std::strcmp(key, "pin") != 0) return;
    // Only exactly "0" turns the PIN off; a missing value counts as empty and leaves it on.
    p->pin_required = std::strcmp(value ? value : "", "0") == 0 ? 0 : 1;
}

namespace {
bool due(const gm_mdns_peer& p, int64_t now) {
    if (p.expires != 0 && p.expires <= now) return true;
    return !gm_mdns_peer_resolved(&p) && p.created + GM_PEER_RESOLVE_MS <= now;
}
}  // namespace

int gm_peer_table_expire(gm_peer_table* t, int64_t now) {
    int removed = 0;
    for (int i = t->count - 1; i >= 0; --i) {
        if (due(t->peers[i], now)) {
            remove_at(t, i);
            removed = 1;
        }
    }
    return removed;
}

int64_t gm_peer_table_next_expiry(const gm_peer_table* t) {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < t->count; ++i) {
        const gm_mdns_peer& p = t->peers[i];
        if (p.expires != 0 && p.expires < next) next = p.expires;
        if (!gm_mdns_peer_resolved(&p) && p.created + GM_PEER_RESOLVE_MS < next) next = p.created + GM_PEER_RESOLVE_MS;
    }
    return next;
}

int gm_mdns_peer_resolved(const gm_mdns_peer* p) { return p->addr[0] && p->port >= 1 && p->port <= 65535 ? 1 : 0; }

gm_mdns_peer* gm_peer_table_find_key(gm_peer_table* t, const char* key) {
    for (int i = 0; i < t->count; ++i)
        if (std::strcmp(t->peers[i].key, key) == 0) return &t->peers[i];
    return nullptr;
}

int gm_is_net_key(const char* text) { return text && std::strncmp(text, "net:", 4) == 0 ? 1 : 0; }
