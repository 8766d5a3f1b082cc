#pragma once
// The DNS wire codec of the mDNS responder and browser: names with compression,
// resource records and one coalesced TXT record written into a fixed message
// buffer, and a reader that trusts nothing it receives. IPv4 only; no state from
// one message to the next; nothing allocated.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr size_t GM_DNS_MSG_MAX = 4096;
constexpr size_t GM_DNS_NAME_TEXT_MAX = 256;

constexpr uint16_t GM_DNS_TYPE_A = 1;
constexpr uint16_t GM_DNS_TYPE_PTR = 12;
constexpr uint16_t GM_DNS_TYPE_TXT = 16;
constexpr uint16_t GM_DNS_TYPE_AAAA = 28;
constexpr uint16_t GM_DNS_TYPE_SRV = 33;
constexpr uint16_t GM_DNS_TYPE_ANY = 255;

constexpr uint16_t GM_DNS_CLASS_IN = 1;
constexpr uint16_t GM_DNS_CLASS_ANY = 255;
constexpr uint16_t GM_DNS_CLASS_TOP_BIT = 0x8000;  // unicast-response / cache-flush
constexpr uint16_t GM_DNS_FLAGS_RESPONSE = 0x8400;

constexpr const char* GM_MDNS_GROUP = "224.0.0.251";
constexpr uint16_t GM_MDNS_PORT = 5353;

// One record to be written. Texts belong to the caller and need no terminating zero.
struct gm_mdns_record {
    const char* name;
    size_t name_len;
    uint32_t type;
    // PTR and SRV: the target name.
    const char* target;
    size_t target_len;
    // SRV.
    uint16_t priority, weight, port;
    // A: the 4 address bytes are written as stored.
    sockaddr_in addr;
    // TXT: one "key=value" string.
    const char* key;
    size_t key_len;
    const char* value;
    size_t value_len;
    uint16_t rclass;
    uint32_t ttl;
};

// Label positions already written into one message; zeroed before its first name.
struct gm_dns_name_table {
    uint16_t pos[16];
    int count;  // 0..16, stops growing at 16
    int next;   // slot to fill next; wraps from 15 to 0
};

// Writers: msg is the start of a GM_DNS_MSG_MAX buffer, p the write position. They return
// the position after what they wrote, or null when it does not fit; given a null p they
// return null, so one failure anywhere leaves the whole message unsent.
uint8_t* gm_dns_put_name(uint8_t* msg, uint8_t* p, const char* text, size_t len, gm_dns_name_table* t);
// A, PTR or SRV; a TXT record writes nothing and returns p.
uint8_t* gm_dns_put_record(uint8_t* msg, uint8_t* p, const gm_mdns_record* r, gm_dns_name_table* t);
// Every TXT record of the list as one record; p unchanged when there is none.
uint8_t* gm_dns_put_txt(uint8_t* msg, uint8_t* p, const gm_mdns_record* rs, int count, uint16_t default_class,
                        uint32_t msg_ttl, gm_dns_name_table* t);

// A multicast response (id 0, flags 0x8400, one answer, the additional records with the
// coalesced TXT record last) composed in msg. Returns its length, 0 when it does not fit.
size_t gm_mdns_build_multicast(uint8_t* msg, const gm_mdns_record* answer, const gm_mdns_record* additional, int count,
                               uint16_t default_class, uint32_t msg_ttl);
// A question of a received message, to be repeated in a response.
struct gm_dns_question_ref {
    const uint8_t* msg;
    size_t size;
    size_t pos;  // where its name starts
};
// A response (flags 0x8400) with this id: the questions repeated exactly as asked (name,
// type and class), the answers, then the additional records; the TXT records of each
// section are coalesced into one, last in that section. legacy: for a plain DNS resolver,
// every record at class 1 without the cache-flush bit and a TTL of at most 10. Returns
// its length, 0 when it does not fit or a question cannot be read.
size_t gm_mdns_build_response(uint8_t* msg, uint16_t id, const gm_dns_question_ref* questions, int nq,
                              const gm_mdns_record* answers, int na, const gm_mdns_record* additional, int nadd,
                              bool legacy);

// Reading. size is the received length; nothing at or past it is read.
// The name at pos as dotted text with a '.' after every label, cut at 256 bytes, into out
// (no terminating zero). 0 when unreadable: pointers outside the message, more than 16
// pointers in a row, more than 64 labels, or a label holding a NUL or control byte.
size_t gm_dns_read_name(const uint8_t* msg, size_t size, size_t pos, char out[GM_DNS_NAME_TEXT_MAX]);
// Whether the name at pos can be skipped; *after gets the position after it.
bool gm_dns_skip_name(const uint8_t* msg, size_t size, size_t pos, size_t* after);
// Whether the name at pos is "_services._dns-sd._udp.local." (letter case ignored).
bool gm_dns_is_services_name(const uint8_t* msg, size_t size, size_t pos, size_t* after);

struct gm_dns_txt_item {
    const uint8_t* key;
    size_t key_len;
    const uint8_t* value;  // null when the string had no '='
    size_t value_len;
};
constexpr int GM_DNS_TXT_ITEMS_MAX = 8;
// Splits TXT data into at most max items; returns how many.
int gm_dns_read_txt_items(const uint8_t* data, size_t len, gm_dns_txt_item* items, int max);

// What the reader hands on for every question (section 0) and every record (1 answer,
// 2 authority, 3 additional). For a question ttl is 0 and the data is the name again.
struct gm_dns_entry {
    int section;
    uint16_t query_id;
    uint16_t type;
    uint16_t rclass;  // as received, top bit included
    uint32_t ttl;
    size_t name_pos, name_len;
    size_t data_pos, data_len;
};
using gm_dns_handler = void (*)(void* arg, const uint8_t* msg, size_t size, const gm_dns_entry* e);

// Walks a received message in order and hands each question and record to handler.
void gm_mdns_read_message(const uint8_t* msg, size_t size, gm_dns_handler handler, void* arg);
