// What the mDNS object says about the local share, which question it answers with
// which records, and how received records become entries of the LAN camera table.
// Everything here runs on the mDNS thread.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/text.h"
#include "discovery/mdns_internal.h"

namespace {

size_t service_len() { return std::strlen(GM_MDNS_SERVICE); }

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

void answer_question(gm_mdns* m, int sock, const sockaddr_in* sender, const gm_dns_entry* e, size_t name_len) {
    gm_mdns_record recs[6];
    gm_mdns_service_records(m, m->sockets[sock].addr, recs);
    const bool unicast = (e->rclass & GM_DNS_CLASS_TOP_BIT) != 0 ||
                         (sender && sender->sin_family == AF_INET && ntohs(sender->sin_port) != GM_MDNS_PORT);
    const uint16_t t = e->type;
    const bool any = t == GM_DNS_TYPE_ANY;
    const char* q = m->name1;
    gm_mdns_record enumeration = name_record(GM_MDNS_SERVICES_NAME, GM_DNS_TYPE_PTR);
    enumeration.target = GM_MDNS_SERVICE;
    enumeration.target_len = service_len();
    enumeration.rclass = GM_DNS_CLASS_IN;
    enumeration.ttl = 120;

    const gm_mdns_record* answer = nullptr;
    const gm_mdns_record* additional = nullptr;
    int count = 0;
    if (same_name(q, name_len, GM_MDNS_SERVICES_NAME) && (t == GM_DNS_TYPE_PTR || any)) {
        answer = &enumeration;
    } else if (same_name(q, name_len, GM_MDNS_SERVICE) && (t == GM_DNS_TYPE_PTR || any)) {
        answer = &recs[0];
        additional = &recs[1];
        count = 5;
    } else if (same_name(q, name_len, m->instance_name) &&
               (t == GM_DNS_TYPE_SRV || t == GM_DNS_TYPE_TXT || any)) {
        answer = &recs[1];
        additional = &recs[2];
        count = 4;
    } else if (same_name(q, name_len, m->host_name) && (t == GM_DNS_TYPE_A || any)) {
        answer = &recs[2];
    } else {
        return;
    }
    gm_mdns_send_answer(m, sock, sender, e->query_id, t, unicast, m->name1, name_len, answer, additional, count);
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
        gm_mdns_send_multicast(m->sockets[i], m->send_buf, &recs[0], &recs[1], 5,
                               goodbye ? GM_DNS_CLASS_IN : 0x8001, goodbye ? 0 : 60);
    }
}

int gm_mdns_instance_label(const char* name, size_t n, char out[64]) {
    const size_t L = service_len();
    if (n <= L + 1 || name[n - L - 1] != '.') return 0;
    if (!same_name(name + n - L, L, GM_MDNS_SERVICE, L)) return 0;
    const size_t label = n - L - 1;
    if (label > 63) return 0;
    std::memcpy(out, name, label);
    out[label] = '\0';
    return 1;
}

void gm_mdns_on_record(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size,
                       const gm_dns_entry* e) {
    const size_t got = gm_dns_read_name(msg, size, e->name_pos, m->name1);
    if (got == 0) return;
    const size_t n = got < GM_DNS_NAME_TEXT_MAX ? got : GM_DNS_NAME_TEXT_MAX - 1;
    m->name1[n] = '\0';

    if (e->section == 0) {
        if (sock < 0 || sock >= m->socket_count || !m->applied.announcing) return;
        answer_question(m, sock, sender, e, got);
        return;
    }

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
            gm_peer_table_on_a(&m->peers, m->name1, a);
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

namespace {
struct handler_ctx {
    gm_mdns* m;
    int sock;
    const sockaddr_in* sender;
};
void on_entry(void* arg, const uint8_t* msg, size_t size, const gm_dns_entry* e) {
    auto* c = static_cast<handler_ctx*>(arg);
    gm_mdns_on_record(c->m, c->sock, c->sender, msg, size, e);
}
}  // namespace

void gm_mdns_handle_message(gm_mdns* m, int sock, const sockaddr_in* sender, const uint8_t* msg, size_t size) {
    handler_ctx c{m, sock, sender};
    gm_mdns_read_message(msg, size, on_entry, &c);
}
