// What the mDNS object says about the local share, which question it answers with
// which records, and how received records become entries of the LAN camera table.
// Everything here runs on the mDNS thread.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/text.h"
#include "discovery/mdns_internal.h"

namespace {

size_t service_len() { return std::strlen(GM_MDNS_SERVICE); }

// DNS names compare without regard to ASCII case. Folding by hand leaves UTF-8 bytes alone and
// does not depend on the locale.
bool same_name(const char* a, size_t an, const char* b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}
bool same_name(const char* a, size_t an, const char* b) { return same_name(a, an, b, std::strlen(b)); }

gm_mdns_record name_record(const char* name, uint16_t type) {
    gm_mdns_record r{};
    r.name = name;
    r.name_len = std::strlen(name);
    r.type = type;
    return r;
}

void addr_text(const uint8_t b[4], char out[16]) { std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr int kQuestionsKept = 16;

// What one received message asks of us and tells us, gathered while it is read; the
// response goes out once the whole message is known.
struct gm_mdns_pending {
    gm_mdns* m;
    int sock;
    const sockaddr_in* sender;
    bool by_unicast;
    in_addr dest;
    bool query;                   // flags say query: its records are the asker's known answers
    bool answerable;              // a socket, a service, and a sender we may answer
    unsigned mcast_an, mcast_ar;  // record kinds to multicast: answers, additional
    unsigned ucast_an, ucast_ar;  // and to send to the asker
    unsigned known;               // kinds the asker already holds
    uint16_t id;
    gm_dns_question_ref asked[kQuestionsKept];  // the questions a legacy answer repeats
    size_t asked_len[kQuestionsKept];           // their names' lengths on the wire
    int nasked;
};

// The kinds that answer one question, and their additional records (the table of rules).
bool rule_for(const gm_mdns* m, const char* q, size_t n, uint16_t t, unsigned* an, unsigned* ar) {
    const bool any = t == GM_DNS_TYPE_ANY;
    if (same_name(q, n, GM_MDNS_SERVICES_NAME) && (t == GM_DNS_TYPE_PTR || any)) {
        *an = GM_MDNS_K_ENUM;
        *ar = 0;
    } else if (same_name(q, n, GM_MDNS_SERVICE) && (t == GM_DNS_TYPE_PTR || any)) {
        *an = GM_MDNS_K_PTR;
        *ar = GM_MDNS_K_SRV | GM_MDNS_K_A | GM_MDNS_K_TXT;
    } else if (same_name(q, n, m->instance_name) && (t == GM_DNS_TYPE_SRV || t == GM_DNS_TYPE_TXT || any)) {
        *an = GM_MDNS_K_SRV;
        *ar = GM_MDNS_K_A | GM_MDNS_K_TXT;
    } else if (same_name(q, n, m->host_name) && (t == GM_DNS_TYPE_A || any)) {
        *an = GM_MDNS_K_A;
        *ar = 0;
    } else {
        return false;
    }
    return true;
}

void on_question(gm_mdns_pending* c, const uint8_t* msg, size_t size, const gm_dns_entry* e, size_t n) {
    gm_mdns* m = c->m;
    if (!c->answerable) return;
    unsigned an = 0, ar = 0;
    if (!rule_for(m, m->name1, n, e->type, &an, &ar)) return;
    const bool legacy = ntohs(c->sender->sin_port) != GM_MDNS_PORT;
    const bool unicast = legacy || c->by_unicast || (e->rclass & GM_DNS_CLASS_TOP_BIT) != 0;
    if (unicast) {
        // An answer sent to the asker's address must never go to one off this link: a
        // forged source would have us reflect traffic at a stranger.
        if (!gm_mdns_on_link(m, c->sock, c->sender->sin_addr)) return;
        c->ucast_an |= an;
        c->ucast_ar |= ar;
        if (legacy) {
            bool again = false;
            // The same question twice is repeated once: the bytes of name, type and class.
            for (int i = 0; i < c->nasked && !again; ++i)
                again = c->asked_len[i] == e->name_len &&
                        std::memcmp(msg + c->asked[i].pos, msg + e->name_pos, e->name_len + 4) == 0;
            if (!again && c->nasked < kQuestionsKept) {
                c->asked_len[c->nasked] = e->name_len;
                c->asked[c->nasked++] = {msg, size, e->name_pos};
            }
        }
    } else {
        c->mcast_an |= an;
        c->mcast_ar |= ar;
    }
}

// A known answer in a query that matches one of our records with at least half its TTL
// left (RFC 6762 section 7.1).
void on_known_answer(gm_mdns_pending* c, const uint8_t* msg, size_t size, const gm_dns_entry* e, size_t n) {
    gm_mdns* m = c->m;
    if (!c->answerable || e->ttl < 60) return;
    const uint8_t* data = msg + e->data_pos;
    switch (e->type) {
    case GM_DNS_TYPE_PTR: {
        const size_t t = gm_dns_read_name(msg, size, e->data_pos, m->name2);
        if (t == 0) return;
        if (same_name(m->name1, n, GM_MDNS_SERVICE) && same_name(m->name2, t, m->instance_name))
            c->known |= GM_MDNS_K_PTR;
        if (same_name(m->name1, n, GM_MDNS_SERVICES_NAME) && same_name(m->name2, t, GM_MDNS_SERVICE))
            c->known |= GM_MDNS_K_ENUM;
        return;
    }
    case GM_DNS_TYPE_SRV: {
        if (e->data_len <= 6 || !same_name(m->name1, n, m->instance_name)) return;
        const size_t t = gm_dns_read_name(msg, size, e->data_pos + 6, m->name2);
        if (get16(data + 4) == m->applied.port && same_name(m->name2, t, m->host_name)) c->known |= GM_MDNS_K_SRV;
        return;
    }
    case GM_DNS_TYPE_A:
        if (e->data_len == 4 && same_name(m->name1, n, m->host_name) &&
            std::memcmp(data, &m->sockets[c->sock].addr.sin_addr.s_addr, 4) == 0)
            c->known |= GM_MDNS_K_A;
        return;
    case GM_DNS_TYPE_TXT: {
        if (!same_name(m->name1, n, m->instance_name)) return;
        gm_mdns_record recs[6];
        gm_mdns_service_records(m, m->sockets[c->sock].addr, recs);
        uint8_t want[3 * 256];
        size_t w = 0;
        for (int i = 3; i < 6; ++i) {
            want[w++] = static_cast<uint8_t>(recs[i].key_len + 1 + recs[i].value_len);
            std::memcpy(want + w, recs[i].key, recs[i].key_len);
            w += recs[i].key_len;
            want[w++] = '=';
            std::memcpy(want + w, recs[i].value, recs[i].value_len);
            w += recs[i].value_len;
        }
        if (e->data_len == w && std::memcmp(data, want, w) == 0) c->known |= GM_MDNS_K_TXT;
        return;
    }
    default: return;
    }
}

// A record of a response (never of a query: those are another host's cache) into the table.
void take_record(gm_mdns* m, const sockaddr_in* sender, const uint8_t* msg, size_t size, const gm_dns_entry* e,
                 size_t got) {
    char from[16] = "";
    if (sender && sender->sin_family == AF_INET)
        addr_text(reinterpret_cast<const uint8_t*>(&sender->sin_addr.s_addr), from);
    const char* from_text = from[0] ? from : nullptr;
    const int64_t now = static_cast<int64_t>(gm_now_ms());
    const uint8_t* data = msg + e->data_pos;
    char label[64];

    switch (e->type) {
    case GM_DNS_TYPE_PTR: {
        if (!same_name(m->name1, got, GM_MDNS_SERVICE) || e->data_len <= 1) return;
        const size_t t = gm_dns_read_name(msg, size, e->data_pos, m->name2);
        if (t == 0 || !gm_mdns_instance_label(m->name2, t, label)) return;
        std::lock_guard<std::mutex> lk(m->lock);
        gm_peer_table_on_ptr(&m->peers, label, e->ttl, now);
        return;
    }
    case GM_DNS_TYPE_SRV: {
        if (!gm_mdns_instance_label(m->name1, got, label)) return;
        int port = 0;
        m->name2[0] = '\0';
        if (e->data_len > 7) {
            port = data[4] << 8 | data[5];
            size_t t = gm_dns_read_name(msg, size, e->data_pos + 6, m->name2);
            if (t > 255) t = 255;
            m->name2[t] = '\0';
        }
        std::lock_guard<std::mutex> lk(m->lock);
        if (e->ttl == 0)
            gm_peer_table_remove(&m->peers, label);
        else
            gm_peer_table_on_srv(&m->peers, label, m->name2, port, from_text);
        return;
    }
    case GM_DNS_TYPE_A: {
        if (e->data_len != 4 || e->ttl == 0) return;
        if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0) return;
        char a[16];
        addr_text(data, a);
        std::lock_guard<std::mutex> lk(m->lock);
        gm_peer_table_on_a(&m->peers, m->name1, a, from_text);
        return;
    }
    case GM_DNS_TYPE_TXT: {
        if (!gm_mdns_instance_label(m->name1, got, label)) return;
        gm_dns_txt_item items[GM_DNS_TXT_ITEMS_MAX];
        const int k = gm_dns_read_txt_items(data, e->data_len, items, GM_DNS_TXT_ITEMS_MAX);
        std::lock_guard<std::mutex> lk(m->lock);
        for (int i = 0; i < k; ++i) {
            const gm_dns_txt_item& it = items[i];
            if (it.key_len > 15 || it.value_len > 15) continue;
            // A value holding a NUL would read as a shorter text.
            if (it.value && std::memchr(it.value, 0, it.value_len)) continue;
            char key[16], value[16];
            std::memcpy(key, it.key, it.key_len);
            key[it.key_len] = '\0';
            if (it.value) std::memcpy(value, it.value, it.value_len);
            value[it.value ? it.value_len : 0] = '\0';
            gm_peer_table_on_txt(&m->peers, label, key, value);
        }
        return;
    }
    default: return;
    }
}

void on_entry(void* arg, const uint8_t* msg, size_t size, const gm_dns_entry* e) {
    auto* c = static_cast<gm_mdns_pending*>(arg);
    gm_mdns* m = c->m;
    const size_t got = gm_dns_read_name(msg, size, e->name_pos, m->name1);
    if (got == 0) return;
    const size_t n = got < GM_DNS_NAME_TEXT_MAX ? got : GM_DNS_NAME_TEXT_MAX - 1;
    m->name1[n] = '\0';
    if (e->section == 0)
        on_question(c, msg, size, e, got);
    else if (c->query)
        on_known_answer(c, msg, size, e, got);
    else if (!c->by_unicast)  // we ask for no unicast answers; none is taken
        take_record(m, c->sender, msg, size, e, got);
}

// The records of a set of kinds, in the order the kinds are numbered.
int records_of(unsigned kinds, const gm_mdns_record recs[6], const gm_mdns_record& enumeration, gm_mdns_record* out) {
    int n = 0;
    if (kinds & GM_MDNS_K_ENUM) out[n++] = enumeration;
    if (kinds & GM_MDNS_K_PTR) out[n++] = recs[0];
    if (kinds & GM_MDNS_K_SRV) out[n++] = recs[1];
    if (kinds & GM_MDNS_K_A) out[n++] = recs[2];
    if (kinds & GM_MDNS_K_TXT)
        for (int i = 3; i < 6; ++i) out[n++] = recs[i];
    return n;
}

void respond(gm_mdns_pending* c) {
    gm_mdns* m = c->m;
    const gm_mdns_socket& s = m->sockets[c->sock];
    gm_mdns_record recs[6];
    gm_mdns_service_records(m, s.addr, recs);
    gm_mdns_record enumeration = name_record(GM_MDNS_SERVICES_NAME, GM_DNS_TYPE_PTR);
    enumeration.target = GM_MDNS_SERVICE;
    enumeration.target_len = service_len();
    enumeration.rclass = GM_DNS_CLASS_IN;
    enumeration.ttl = 120;
    const int64_t now = static_cast<int64_t>(gm_now_ms());
    gm_mdns_record an[8], ar[8];

    unsigned man = c->mcast_an & ~c->known, mar = (c->mcast_ar & ~c->known & ~man);
    // What went to the group in the last second is not sent again.
    for (int k = 0; k < GM_MDNS_KINDS; ++k)
        if (now - m->sent_at[c->sock][k] < GM_MDNS_MCAST_GAP_MS) {
            man &= ~(1u << k);
            mar &= ~(1u << k);
        }
    if (man) {
        const int na = records_of(man, recs, enumeration, an);
        const int nr = records_of(mar, recs, enumeration, ar);
        const size_t len = gm_mdns_build_response(m->send_buf, 0, nullptr, 0, an, na, ar, nr, false);
        if (len > 0) {
            gm_mdns_send_raw(s, m->send_buf, len);
            for (int k = 0; k < GM_MDNS_KINDS; ++k)
                if ((man | mar) & (1u << k)) m->sent_at[c->sock][k] = now;
        }
    }

    const unsigned uan = c->ucast_an & ~c->known, uar = c->ucast_ar & ~c->known & ~uan;
    if (!uan) return;
    // Unicast answers leave at a bounded rate, whatever the askers' addresses.
    m->ucast_tokens =
        std::min<double>(GM_MDNS_UNICAST_BURST,
                         m->ucast_tokens + static_cast<double>(now - m->ucast_refill) * GM_MDNS_UNICAST_PER_S / 1000.0);
    m->ucast_refill = now;
    if (m->ucast_tokens < 1) return;
    m->ucast_tokens -= 1;
    const bool legacy = ntohs(c->sender->sin_port) != GM_MDNS_PORT;
    const int na = records_of(uan, recs, enumeration, an);
    const int nr = records_of(uar, recs, enumeration, ar);
    const size_t len = gm_mdns_build_response(m->send_buf, c->id, legacy ? c->asked : nullptr, legacy ? c->nasked : 0,
                                              an, na, ar, nr, legacy);
    if (len == 0) return;
    // A reply to a plain resolver must come from the address it asked.
    const in_addr src = c->by_unicast ? c->dest : in_addr{};
    gm_mdns_send_to(s, m->send_buf, len, *c->sender, src);
}

}  // namespace

void gm_mdns_service_records(const gm_mdns* m, const sockaddr_in& addr, gm_mdns_record out[6]) {
    // The cam string must stay within 255 bytes, or no announcement would ever fit.
    const size_t cam_len = gm_utf8_cut_len(m->applied.camera, std::strlen(m->applied.camera), 255 - 4);
    const size_t inst_len = std::strlen(m->instance_name);
    const size_t host_len = std::strlen(m->host_name);

    out[0] = name_record(GM_MDNS_SERVICE, GM_DNS_TYPE_PTR);
    out[0].target = m->instance_name;
    out[0].target_len = inst_len;
    out[0].rclass = GM_DNS_CLASS_IN;

    out[1] = name_record(m->instance_name, GM_DNS_TYPE_SRV);
    out[1].port = static_cast<uint16_t>(m->applied.port);
    out[1].target = m->host_name;
    out[1].target_len = host_len;

    out[2] = name_record(m->host_name, GM_DNS_TYPE_A);
    out[2].addr = addr;

    static const char* const keys[3] = {"v", "cam", "pin"};
    const char* values[3] = {"1", m->applied.camera, "1"};
    const size_t value_lens[3] = {1, cam_len, 1};
    for (int i = 0; i < 3; ++i) {
        gm_mdns_record& r = out[3 + i];
        r = name_record(m->instance_name, GM_DNS_TYPE_TXT);
        r.key = keys[i];
        r.key_len = std::strlen(keys[i]);
        r.value = values[i];
        r.value_len = value_lens[i];
    }
    for (int i = 1; i < 6; ++i) out[i].rclass = 0x8001;
    for (int i = 0; i < 6; ++i) out[i].ttl = 120;
}

void gm_mdns_announce(gm_mdns* m, bool goodbye) {
    for (int i = 0; i < m->socket_count; ++i) {
        gm_mdns_record recs[6];
        gm_mdns_service_records(m, m->sockets[i].addr, recs);
        gm_mdns_send_multicast(m->sockets[i], m->send_buf, &recs[0], &recs[1], 5, goodbye ? GM_DNS_CLASS_IN : 0x8001,
                               goodbye ? 0 : 60);
    }
}

int gm_mdns_instance_label(const char* name, size_t n, char out[64]) {
    const size_t L = service_len();
    // At least one label byte and a dot must stand before the type, which also keeps the
    // subtractions from wrapping. The type has 21 characters, so "Desk._glimmora._tcp.local." with
    // its 26 has the dot at index 4 and the label "Desk".
    if (n <= L + 1 || name[n - L - 1] != '.') return 0;
    if (!same_name(name + n - L, L, GM_MDNS_SERVICE, L)) return 0;
    const size_t label = n - L - 1;
    // 63 bytes is the longest label DNS allows, and out just holds it with its terminator.
    if (label > 63) return 0;
    std::memcpy(out, name, label);
    out[label] = '\0';
    return 1;
}

bool gm_mdns_on_link(const gm_mdns* m, int sock, in_addr addr) {
    if (sock < 0 || sock >= m->socket_count) return false;
    const uint32_t a = ntohl(addr.s_addr);
    if ((a & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254/16 is on every link
    const gm_mdns_socket& s = m->sockets[sock];
    return ((addr.s_addr ^ s.addr.sin_addr.s_addr) & s.mask.s_addr) == 0;
}

void gm_mdns_handle_message(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size,
                            bool by_unicast, in_addr dest) {
    if (size < 12 || !sender || sender->sin_family != AF_INET) return;
    // A message from off this link is no neighbour's: neither answered nor believed.
    if (sock >= 0 && !gm_mdns_on_link(m, sock, sender->sin_addr)) return;
    gm_mdns_pending c{};
    c.m = m;
    c.sock = sock;
    c.sender = sender;
    c.by_unicast = by_unicast;
    c.dest = dest;
    c.query = (get16(msg + 2) & 0x8000) == 0;
    c.answerable = c.query && sock >= 0 && sock < m->socket_count && m->applied.announcing;
    c.id = get16(msg);
    gm_mdns_read_message(msg, size, on_entry, &c);
    if (c.answerable) respond(&c);
}
