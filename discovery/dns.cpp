#include "discovery/dns.h"

#include <cstring>

namespace {

constexpr int kMaxPointersInRow = 16;
// Each label resets the count of pointers in a row, so when reading, a loop that passes through
// labels is stopped by this limit instead.
constexpr int kMaxLabels = 64;

uint8_t* end_of(uint8_t* msg) { return msg + GM_DNS_MSG_MAX; }
size_t room(uint8_t* msg, uint8_t* p) { return static_cast<size_t>(end_of(msg) - p); }

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

bool is_pointer(uint8_t b) { return (b & 0xC0) == 0xC0; }

struct label {
    const char* p;
    size_t n;
};

// Cuts text into labels; false for an empty label or one over 63 bytes.
int split_labels(const char* text, size_t len, label* out, int max) {
    if (len > 0 && text[len - 1] == '.') --len;
    if (len == 0) return 0;
    int n = 0;
    size_t start = 0;
    // i runs one past the last byte so that the final label is closed too: "a.b" gives labels at 0
    // and 2.
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && text[i] != '.') continue;
        const size_t ln = i - start;
        if (ln == 0 || ln > 63 || n == max) return -1;
        out[n++] = {text + start, ln};
        start = i + 1;
    }
    return n;
}

// Does the name written at pos consist of exactly these labels and then end?
bool stored_name_is(const uint8_t* msg, size_t pos, const label* ls, int n) {
    int pointers = 0;
    int i = 0;
    while (pos < GM_DNS_MSG_MAX) {
        const uint8_t b = msg[pos];
        if (is_pointer(b)) {
            if (++pointers > kMaxPointersInRow || pos + 1 >= GM_DNS_MSG_MAX) return false;
            pos = static_cast<size_t>((b & 0x3F) << 8 | msg[pos + 1]);
            continue;
        }
        pointers = 0;
        if (b == 0) return i == n;
        // The expected labels bound this walk: each stored label has to match the next one, so at
        // most n are passed. Letter case counts, so names that differ in case do not share bytes.
        if (i == n || b != ls[i].n || pos + 1 + b > GM_DNS_MSG_MAX) return false;
        if (std::memcmp(msg + pos + 1, ls[i].p, b) != 0) return false;
        pos += 1u + b;
        ++i;
    }
    return false;
}

// The record's class and TTL as a multicast response sends them.
gm_mdns_record settled(const gm_mdns_record& r, uint16_t default_class, uint32_t msg_ttl) {
    gm_mdns_record s = r;
    // A PTR keeps the class bit alone, while other types may also keep the cache-flush bit:
    // several hosts can own the same PTR name, and a flush would drop the others' records.
    if (r.rclass == 0)
        s.rclass = default_class;
    else
        s.rclass = static_cast<uint16_t>(r.rclass & (r.type == GM_DNS_TYPE_PTR ? 0x0001 : 0x8001));
    // A message TTL of 0 wins over the record's own, which lets the same records be sent as a
    // goodbye.
    s.ttl = (r.ttl == 0 || msg_ttl == 0) ? msg_ttl : r.ttl;
    return s;
}

// Has to agree with what the writers emit: gm_dns_put_txt merges the TXT entries, so SRV, A and
// three TXT count as 3.
uint16_t arcount_of(const gm_mdns_record* rs, int count) {
    int n = 0;
    bool txt = false;
    for (int i = 0; i < count; ++i) {
        if (rs[i].type == GM_DNS_TYPE_TXT)
            txt = true;
        else
            ++n;
    }
    return static_cast<uint16_t>(n + (txt ? 1 : 0));
}

void put_header(uint8_t* msg, uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ar) {
    put16(msg, id);
    put16(msg + 2, flags);
    put16(msg + 4, qd);
    put16(msg + 6, an);
    put16(msg + 8, 0);
    put16(msg + 10, ar);
}

bool control_byte(uint8_t b) { return b < 0x20 || b == 0x7F; }

// Follows one name from pos through its pointers, handing each label to on_label; false
// from it, or a name that is unreadable, ends the walk with false. *after is the position
// after the name in the stream it started in.
template <class OnLabel>
bool walk_labels(const uint8_t* msg, size_t size, size_t pos, size_t* after, OnLabel&& on_label) {
    int pointers = 0, labels = 0;
    bool jumped = false;
    size_t resume = 0;
    for (;;) {
        if (pos >= size) return false;
        const uint8_t b = msg[pos];
        if (is_pointer(b)) {
            if (pos + 1 >= size) return false;
            const size_t target = static_cast<size_t>((b & 0x3F) << 8 | msg[pos + 1]);
            if (target >= size || ++pointers > kMaxPointersInRow) return false;
            // The caller's stream goes on after the first pointer; later jumps lie elsewhere in
            // the message and must not move it.
            if (!jumped) resume = pos + 2;
            jumped = true;
            pos = target;
            continue;
        }
        pointers = 0;
        if (b == 0) {
            if (!jumped) resume = pos + 1;
            break;
        }
        if (pos + 1 + b > size || ++labels > kMaxLabels) return false;
        if (!on_label(msg + pos + 1, b)) return false;
        pos += 1u + b;
    }
    if (after) *after = resume;
    return true;
}

// One name as dotted text; text may be null (skip only).
bool walk_name(const uint8_t* msg, size_t size, size_t pos, char* text, size_t* text_len, size_t* after,
               bool reject_control) {
    size_t out = 0;
    const bool ok = walk_labels(msg, size, pos, after, [&](const uint8_t* lp, uint8_t n) {
        if (reject_control)
            for (size_t i = 0; i < n; ++i)
                if (control_byte(lp[i])) return false;
        if (text) {
            // Text past 256 bytes is dropped but the walk goes on, so the end of the name is still
            // found and the name still counts as readable.
            for (size_t i = 0; i < n && out < GM_DNS_NAME_TEXT_MAX; ++i) text[out++] = static_cast<char>(lp[i]);
            if (out < GM_DNS_NAME_TEXT_MAX) text[out++] = '.';
        }
        return true;
    });
    if (ok && text_len) *text_len = out;
    return ok;
}

char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

// At each label the rest of the name is looked up among the stored positions, so the longest
// suffix found there is reused. With "a._udp.local" at 12, "b._udp.local" becomes the label b and
// a pointer to 14, four bytes in all.
uint8_t* gm_dns_put_name(uint8_t* msg, uint8_t* p, const char* text, size_t len, gm_dns_name_table* t) {
    if (!p) return nullptr;
    label ls[128];
    const int n = split_labels(text, len, ls, 128);
    if (n <= 0) return nullptr;
    for (int i = 0; i < n; ++i) {
        for (int s = 0; s < t->count; ++s) {
            if (!stored_name_is(msg, t->pos[s], ls + i, n - i)) continue;
            if (room(msg, p) < 2) return nullptr;
            put16(p, 0xC000u | t->pos[s]);
            return p + 2;
        }
        if (room(msg, p) <= ls[i].n + 1) return nullptr;
        const size_t at = static_cast<size_t>(p - msg);
        *p = static_cast<uint8_t>(ls[i].n);
        std::memcpy(p + 1, ls[i].p, ls[i].n);
        p += 1 + ls[i].n;
        // A position past 0x3FFF cannot be a pointer target.
        if (at <= 0x3FFF) {
            // Once 16 positions are stored the oldest is overwritten; a suffix known only from
            // there is written out in full again.
            t->pos[t->next] = static_cast<uint16_t>(at);
            t->next = (t->next + 1) % 16;
            if (t->count < 16) ++t->count;
        }
    }
    if (room(msg, p) < 1) return nullptr;
    *p++ = 0;
    return p;
}

uint8_t* gm_dns_put_record(uint8_t* msg, uint8_t* p, const gm_mdns_record* r, gm_dns_name_table* t) {
    if (!p) return nullptr;
    if (r->type == GM_DNS_TYPE_TXT) return p;
    p = gm_dns_put_name(msg, p, r->name, r->name_len, t);
    if (!p || room(msg, p) < 10) return nullptr;
    put16(p, r->type);
    put16(p + 2, r->rclass);
    put32(p + 4, r->ttl);
    uint8_t* len_at = p + 8;
    p += 10;
    uint8_t* data = p;
    switch (r->type) {
    case GM_DNS_TYPE_A:
        if (room(msg, p) < 4) return nullptr;
        std::memcpy(p, &r->addr.sin_addr.s_addr, 4);
        p += 4;
        break;
    case GM_DNS_TYPE_PTR: p = gm_dns_put_name(msg, p, r->target, r->target_len, t); break;
    case GM_DNS_TYPE_SRV:
        if (room(msg, p) <= 6) return nullptr;
        put16(p, r->priority);
        put16(p + 2, r->weight);
        put16(p + 4, r->port);
        p = gm_dns_put_name(msg, p + 6, r->target, r->target_len, t);
        break;
    default: return nullptr;
    }
    if (!p) return nullptr;
    put16(len_at, static_cast<uint32_t>(p - data));
    return p;
}

uint8_t* gm_dns_put_txt(uint8_t* msg, uint8_t* p, const gm_mdns_record* rs, int count, uint16_t default_class,
                        uint32_t msg_ttl, gm_dns_name_table* t) {
    // The first TXT entry supplies name, class and TTL for the merged record; the others add only
    // their strings. The multicast builder passes entries that settled has not touched, so class
    // and TTL are worked out here.
    if (!p) return nullptr;
    const gm_mdns_record* first = nullptr;
    for (int i = 0; i < count && !first; ++i)
        if (rs[i].type == GM_DNS_TYPE_TXT) first = &rs[i];
    if (!first) return p;
    p = gm_dns_put_name(msg, p, first->name, first->name_len, t);
    if (!p || room(msg, p) < 10) return nullptr;
    const uint16_t cls = first->rclass ? static_cast<uint16_t>(first->rclass & 0x8001) : default_class;
    const uint32_t ttl = (first->ttl == 0 || msg_ttl == 0) ? msg_ttl : first->ttl;
    put16(p, GM_DNS_TYPE_TXT);
    put16(p + 2, cls);
    put32(p + 4, ttl);
    uint8_t* len_at = p + 8;
    p += 10;
    uint8_t* data = p;
    for (int i = 0; i < count; ++i) {
        const gm_mdns_record& r = rs[i];
        if (r.type != GM_DNS_TYPE_TXT) continue;
        // A string carries a one-byte length, so key, '=' and value together may take 255 bytes; a
        // longer one fails the whole message instead of being cut.
        const size_t n = r.key_len + 1 + r.value_len;
        if (n > 255 || room(msg, p) < n + 1) return nullptr;
        *p++ = static_cast<uint8_t>(n);
        if (r.key_len) std::memcpy(p, r.key, r.key_len);
        p += r.key_len;
        *p++ = '=';
        if (r.value_len) std::memcpy(p, r.value, r.value_len);
        p += r.value_len;
    }
    if (p - data > 0xFFFF) return nullptr;
    put16(len_at, static_cast<uint32_t>(p - data));
    return p;
}

size_t gm_mdns_build_multicast(uint8_t* msg, const gm_mdns_record* answer, const gm_mdns_record* additional, int count,
                               uint16_t default_class, uint32_t msg_ttl) {
    put_header(msg, 0, GM_DNS_FLAGS_RESPONSE, 0, 1, arcount_of(additional, count));
    gm_dns_name_table t{};
    const gm_mdns_record a = settled(*answer, default_class, msg_ttl);
    uint8_t* p = gm_dns_put_record(msg, msg + 12, &a, &t);
    for (int i = 0; i < count; ++i) {
        const gm_mdns_record r = settled(additional[i], default_class, msg_ttl);
        p = gm_dns_put_record(msg, p, &r, &t);
    }
    p = gm_dns_put_txt(msg, p, additional, count, default_class, msg_ttl, &t);
    return p ? static_cast<size_t>(p - msg) : 0;
}

size_t gm_mdns_build_response(uint8_t* msg, uint16_t id, const gm_dns_question_ref* questions, int nq,
                              const gm_mdns_record* answers, int na, const gm_mdns_record* additional, int nadd,
                              bool legacy) {
    if (nq < 0 || na < 1 || nadd < 0 || nq > 0xFFFF) return 0;
    put_header(msg, id, GM_DNS_FLAGS_RESPONSE, static_cast<uint16_t>(nq), arcount_of(answers, na),
               arcount_of(additional, nadd));
    uint8_t* p = msg + 12;
    // Each question as it stands in the query: its labels, type and class byte for byte.
    for (int i = 0; i < nq && p; ++i) {
        const gm_dns_question_ref& q = questions[i];
        size_t after = 0;
        uint8_t* w = p;
        const bool ok = walk_labels(q.msg, q.size, q.pos, &after, [&](const uint8_t* lp, uint8_t n) {
            if (room(msg, w) <= static_cast<size_t>(n) + 1) return false;
            *w = n;
            std::memcpy(w + 1, lp, n);
            w += 1 + n;
            return true;
        });
        if (!ok || after + 4 > q.size || room(msg, w) < 5) return 0;
        *w++ = 0;
        std::memcpy(w, q.msg + after, 4);
        p = w + 4;
    }
    gm_dns_name_table t{};
    auto section = [&](const gm_mdns_record* rs, int n) {
        gm_mdns_record txt[GM_DNS_TXT_ITEMS_MAX];
        int ntxt = 0;
        for (int i = 0; i < n; ++i) {
            gm_mdns_record r = rs[i];
            if (r.type == GM_DNS_TYPE_PTR) r.rclass &= 0x0001;
            if (legacy) {
                // A plain resolver neither knows the cache-flush bit nor should keep
                // these for long (RFC 6762 section 6.7).
                r.rclass = GM_DNS_CLASS_IN;
                if (r.ttl > 10) r.ttl = 10;
            }
            if (r.type == GM_DNS_TYPE_TXT) {
                if (ntxt < GM_DNS_TXT_ITEMS_MAX) txt[ntxt++] = r;
                continue;
            }
            p = gm_dns_put_record(msg, p, &r, &t);
        }
        if (ntxt) p = gm_dns_put_txt(msg, p, txt, ntxt, txt[0].rclass, txt[0].ttl, &t);
    };
    section(answers, na);
    section(additional, nadd);
    return p ? static_cast<size_t>(p - msg) : 0;
}

// A control byte makes a name unreadable here, though gm_dns_skip_name can still step over it. The
// root name also yields 0, having no text.
size_t gm_dns_read_name(const uint8_t* msg, size_t size, size_t pos, char out[GM_DNS_NAME_TEXT_MAX]) {
    size_t n = 0;
    if (!walk_name(msg, size, pos, out, &n, nullptr, true)) return 0;
    return n;
}

bool gm_dns_skip_name(const uint8_t* msg, size_t size, size_t pos, size_t* after) {
    size_t a = 0;
    if (!walk_name(msg, size, pos, nullptr, nullptr, &a, false)) return false;
    if (after) *after = a;
    return true;
}

bool gm_dns_is_services_name(const uint8_t* msg, size_t size, size_t pos, size_t* after) {
    static const uint8_t wire[] = "\x09_services\x07_dns-sd\x04_udp\x05local";  // then the zero byte
    size_t w = 0;
    size_t a = 0;
    const bool ok = walk_labels(msg, size, pos, &a, [&](const uint8_t* lp, uint8_t n) {
        // At the final zero of wire no label length matches, so a longer name fails before w can
        // run past the array; the check after the walk catches a shorter one.
        if (wire[w] != n) return false;
        for (size_t i = 0; i < n; ++i)
            if (lower(lp[i]) != static_cast<char>(wire[w + 1 + i])) return false;
        w += 1u + n;
        return true;
    });
    if (!ok || wire[w] != 0) return false;
    if (after) *after = a;
    return true;
}

// Items point into data, so they are valid only as long as it is. A string without a key, or with
// a key byte outside printable ASCII, is skipped and uses no slot. The byte 5 followed by "pin=1"
// yields key length 3 and value length 1.
int gm_dns_read_txt_items(const uint8_t* data, size_t len, gm_dns_txt_item* items, int max) {
    int n = 0;
    size_t i = 0;
    while (i < len && n < max) {
        const size_t sl = data[i];
        // A string that claims more bytes than remain ends the scan; items found before it are
        // kept.
        if (sl >= len - i) break;
        const uint8_t* s = data + i + 1;
        i += 1 + sl;
        if (sl == 0 || s[0] == '=') continue;
        size_t k = 0;
        bool ok = true;
        while (k < sl && s[k] != '=') {
            if (s[k] < 0x20 || s[k] > 0x7E) {
                ok = false;
                break;
            }
            ++k;
        }
        if (!ok) continue;
        gm_dns_txt_item& it = items[n++];
        it.key = s;
        it.key_len = k;
        if (k < sl) {
            // "pin=" gets a non-null value of length 0, which keeps it apart from a bare "pin".
            it.value = s + k + 1;
            it.value_len = sl - k - 1;
        } else {
            it.value = nullptr;
            it.value_len = 0;
        }
    }
    return n;
}

namespace {

// Returns the number of records handed on; *pos moves past each record.
uint16_t parse_section(const uint8_t* msg, size_t size, size_t* pos, int section, uint16_t id, uint16_t count,
                       gm_dns_handler handler, void* arg) {
    uint16_t handed = 0;
    for (uint16_t i = 0; i < count; ++i) {
        size_t after = 0;
        if (!gm_dns_skip_name(msg, size, *pos, &after)) break;
        if (after + 10 > size) break;
        gm_dns_entry e{};
        e.section = section;
        e.query_id = id;
        e.name_pos = *pos;
        e.name_len = after - *pos;
        e.type = get16(msg + after);
        e.rclass = get16(msg + after + 2);
        e.ttl = get32(msg + after + 4);
        e.data_len = get16(msg + after + 8);
        e.data_pos = after + 10;
        *pos = e.data_pos + e.data_len;
        // Checked before the handler runs, so the data range it gets lies inside the message.
        // Names within that data may point back to earlier parts, hence the whole message goes
        // along.
        if (e.data_pos + e.data_len > size) break;
        handler(arg, msg, size, &e);
        ++handed;
    }
    return handed;
}

}  // namespace

void gm_mdns_read_message(const uint8_t* msg, size_t size, gm_dns_handler handler, void* arg) {
    if (size < 12) return;
    const uint16_t id = get16(msg), flags = get16(msg + 2);
    const uint16_t qd = get16(msg + 4), an = get16(msg + 6), ns = get16(msg + 8), ar = get16(msg + 10);
    size_t pos = 12;
    for (uint16_t i = 0; i < qd; ++i) {
        size_t after = 0;
        const bool services = gm_dns_is_services_name(msg, size, pos, &after);
        if (!services && !gm_dns_skip_name(msg, size, pos, &after)) return;
        if (after + 4 > size) return;
        gm_dns_entry e{};
        e.section = 0;
        e.query_id = id;
        e.name_pos = e.data_pos = pos;
        e.name_len = e.data_len = after - pos;
        e.type = get16(msg + after);
        e.rclass = get16(msg + after + 2);
        pos = after + 4;
        const uint16_t cls = e.rclass & 0x7FFF;
        if (cls != GM_DNS_CLASS_IN && cls != GM_DNS_CLASS_ANY) break;
        // The service enumeration question is passed on only from a message whose flags are all
        // clear; other questions go on whatever the flags.
        if (services && flags != 0) continue;
        handler(arg, msg, size, &e);
    }
    // A short count means a record could not be read, and without its end the start of the next
    // section is unknown.
    if (parse_section(msg, size, &pos, 1, id, an, handler, arg) != an) return;
    if (parse_section(msg, size, &pos, 2, id, ns, handler, arg) != ns) return;
    parse_section(msg, size, &pos, 3, id, ar, handler, arg);
}
