// The DNS codec: what the writer puts on the wire, and a reader that must stay inside
// whatever bytes it is given.
#include "discovery/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

gm_mdns_record rec(const char* name, uint16_t type, uint16_t cls, uint32_t ttl) {
    gm_mdns_record r{};
    r.name = name;
    r.name_len = std::strlen(name);
    r.type = type;
    r.rclass = cls;
    r.ttl = ttl;
    return r;
}
gm_mdns_record ptr(const char* name, const char* target, uint16_t cls = 1, uint32_t ttl = 120) {
    gm_mdns_record r = rec(name, GM_DNS_TYPE_PTR, cls, ttl);
    r.target = target;
    r.target_len = std::strlen(target);
    return r;
}
gm_mdns_record srv(const char* name, const char* target, uint16_t port) {
    gm_mdns_record r = rec(name, GM_DNS_TYPE_SRV, 0x8001, 120);
    r.target = target;
    r.target_len = std::strlen(target);
    r.port = port;
    return r;
}
gm_mdns_record a_rec(const char* name, const char* addr) {
    gm_mdns_record r = rec(name, GM_DNS_TYPE_A, 0x8001, 120);
    r.addr.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &r.addr.sin_addr);
    return r;
}
// The value must outlive the record: it is only pointed at.
gm_mdns_record txt(const char* name, const char* key, const char* value, size_t value_len) {
    gm_mdns_record r = rec(name, GM_DNS_TYPE_TXT, 0x8001, 120);
    r.key = key;
    r.key_len = std::strlen(key);
    r.value = value;
    r.value_len = value_len;
    return r;
}
gm_mdns_record txt(const char* name, const char* key, const char* value) {
    return txt(name, key, value, std::strlen(value));
}
gm_mdns_record txt(const char* name, const char* key, const std::string& value) {
    return txt(name, key, value.data(), value.size());
}

constexpr const char* kService = "_glimmora._tcp.local.";
constexpr const char* kInstance = "PC - Cam._glimmora._tcp.local.";
constexpr const char* kHost = "gm-pc.local.";

struct seen {
    int section;
    uint16_t type, rclass;
    uint32_t ttl;
    std::string name;
    std::vector<uint8_t> data;
};

// Reads a message the way the responder does and keeps what the handler got.
std::vector<seen> read_all(const uint8_t* msg, size_t size) {
    std::vector<seen> out;
    gm_mdns_read_message(
        msg, size,
        [](void* arg, const uint8_t* m, size_t n, const gm_dns_entry* e) {
            char text[GM_DNS_NAME_TEXT_MAX];
            const size_t len = gm_dns_read_name(m, n, e->name_pos, text);
            seen s{e->section,
                   e->type,
                   e->rclass,
                   e->ttl,
                   std::string(text, len),
                   std::vector<uint8_t>(m + e->data_pos, m + e->data_pos + e->data_len)};
            static_cast<std::vector<seen>*>(arg)->push_back(s);
        },
        &out);
    return out;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string name_at(const uint8_t* msg, size_t size, size_t pos) {
    char text[GM_DNS_NAME_TEXT_MAX];
    return std::string(text, gm_dns_read_name(msg, size, pos, text));
}

// The announcement of one share: PTR answer, SRV, A and three TXT strings.
struct announcement {
    std::string cam = "Desk Cam";
    gm_mdns_record recs[6];
    announcement() {
        recs[0] = ptr(kService, kInstance);
        recs[1] = srv(kInstance, kHost, 47800);
        recs[2] = a_rec(kHost, "10.1.2.3");
        recs[3] = txt(kInstance, "v", "1");
        recs[4] = txt(kInstance, "cam", cam);
        recs[5] = txt(kInstance, "pin", "1");
    }
};

TEST(DnsWriter, AnnouncementReadsBackWithEveryRecordType) {
    announcement an;
    uint8_t msg[GM_DNS_MSG_MAX];
    const size_t len = gm_mdns_build_multicast(msg, &an.recs[0], &an.recs[1], 5, 0x8001, 60);
    ASSERT_GT(len, 12u);
    EXPECT_EQ(u16(msg), 0);
    EXPECT_EQ(u16(msg + 2), 0x8400);
    EXPECT_EQ(u16(msg + 4), 0);
    EXPECT_EQ(u16(msg + 6), 1);
    EXPECT_EQ(u16(msg + 8), 0);
    EXPECT_EQ(u16(msg + 10), 3);  // SRV, A and one TXT record

    const auto got = read_all(msg, len);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, GM_DNS_TYPE_PTR);
    EXPECT_EQ(got[0].section, 1);
    EXPECT_EQ(got[0].rclass, 1);  // never the cache-flush bit on a PTR record
    EXPECT_EQ(got[0].name, kService);
    EXPECT_EQ(got[1].type, GM_DNS_TYPE_SRV);
    EXPECT_EQ(got[1].name, kInstance);
    EXPECT_EQ(got[1].rclass, 0x8001);
    ASSERT_GE(got[1].data.size(), 7u);
    EXPECT_EQ(u16(got[1].data.data() + 4), 47800);
    EXPECT_EQ(got[2].type, GM_DNS_TYPE_A);
    EXPECT_EQ(got[2].name, kHost);
    EXPECT_EQ(got[2].data, (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(got[3].type, GM_DNS_TYPE_TXT);
    EXPECT_EQ(got[3].name, kInstance);
    const std::string want = std::string("\x03v=1\x0c") + "cam=Desk Cam" + "\x05pin=1";
    EXPECT_EQ(std::string(got[3].data.begin(), got[3].data.end()), want);
    for (const auto& s : got) EXPECT_EQ(s.ttl, 120u);
}

TEST(DnsWriter, GoodbyeCarriesTtlZeroOnEveryRecord) {
    announcement an;
    uint8_t msg[GM_DNS_MSG_MAX];
    const size_t len = gm_mdns_build_multicast(msg, &an.recs[0], &an.recs[1], 5, 1, 0);
    const auto got = read_all(msg, len);
    ASSERT_EQ(got.size(), 4u);
    for (const auto& s : got) EXPECT_EQ(s.ttl, 0u) << s.name;
}

TEST(DnsWriter, CompressionPointsAtLabelsAlreadyWritten) {
    uint8_t msg[GM_DNS_MSG_MAX] = {};
    gm_dns_name_table t{};
    uint8_t* p = gm_dns_put_name(msg, msg + 12, kService, std::strlen(kService), &t);
    ASSERT_EQ(p - msg, 12 + 22);  // 10 + 5 + 6 label bytes and the zero
    // The instance costs its own label and one pointer to the service type's first label.
    uint8_t* q = gm_dns_put_name(msg, p, kInstance, std::strlen(kInstance), &t);
    ASSERT_EQ(q - p, 1 + 8 + 2);
    EXPECT_EQ(u16(q - 2), 0xC000 | 12);
    // A host in local. costs its first label and a pointer to "local".
    uint8_t* r = gm_dns_put_name(msg, q, kHost, std::strlen(kHost), &t);
    ASSERT_EQ(r - q, 1 + 5 + 2);
    EXPECT_EQ(u16(r - 2), 0xC000 | (12 + 10 + 5));
    // A stored name that goes on past "_tcp" is no target for the name "_tcp" alone.
    uint8_t* s = gm_dns_put_name(msg, r, "_tcp", 4, &t);
    ASSERT_EQ(s - r, 1 + 4 + 1);
    EXPECT_EQ(s[-1], 0);
    const size_t size = static_cast<size_t>(s - msg);
    EXPECT_EQ(name_at(msg, size, static_cast<size_t>(p - msg)), kInstance);
    EXPECT_EQ(name_at(msg, size, static_cast<size_t>(q - msg)), kHost);
    EXPECT_EQ(name_at(msg, size, static_cast<size_t>(r - msg)), "_tcp.");
}

TEST(DnsWriter, SeventeenthLabelReplacesTheOldestSlot) {
    uint8_t msg[GM_DNS_MSG_MAX] = {};
    gm_dns_name_table t{};
    uint8_t* p = gm_dns_put_name(msg, msg + 12, "first", 5, &t);  // slot 0
    const std::string many = "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p";   // 16 labels, slots 1..15 then 0
    p = gm_dns_put_name(msg, p, many.data(), many.size(), &t);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.count, 16);
    EXPECT_EQ(t.next, 1);
    // "first" could only have pointed at slot 0, which now holds "p": written out in full.
    uint8_t* q = gm_dns_put_name(msg, p, "first", 5, &t);
    ASSERT_EQ(q - p, 1 + 5 + 1);
    const size_t size = static_cast<size_t>(q - msg);
    EXPECT_EQ(name_at(msg, size, 12), "first.");
    EXPECT_EQ(name_at(msg, size, static_cast<size_t>(p - msg)), "first.");
}

TEST(DnsWriter, BadNamesFailTheMessage) {
    uint8_t msg[GM_DNS_MSG_MAX] = {};
    gm_dns_name_table t{};
    const std::string long_label(64, 'x');
    for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"), long_label + ".local"}) {
        EXPECT_EQ(gm_dns_put_name(msg, msg + 12, bad.data(), bad.size(), &t), nullptr) << bad;
    }
    EXPECT_EQ(gm_dns_put_name(msg, nullptr, "a", 1, &t), nullptr);
}

TEST(DnsWriter, TxtStringOf255BytesFitsAnd256FailsTheWholeMessage) {
    announcement an;
    std::string cam(255 - 4, 'c');
    an.recs[4] = txt(kInstance, "cam", cam);
    uint8_t msg[GM_DNS_MSG_MAX];
    EXPECT_GT(gm_mdns_build_multicast(msg, &an.recs[0], &an.recs[1], 5, 0x8001, 60), 0u);
    cam.push_back('c');
    an.recs[4] = txt(kInstance, "cam", cam);
    EXPECT_EQ(gm_mdns_build_multicast(msg, &an.recs[0], &an.recs[1], 5, 0x8001, 60), 0u);
}

TEST(DnsWriter, MessageEndingAtByte4096IsBuiltAndOneMoreFails) {
    // One PTR answer and enough TXT strings to reach the end of the buffer exactly.
    gm_mdns_record answer = ptr(kService, kInstance);
    std::vector<std::string> values;
    std::vector<gm_mdns_record> extra;
    auto build = [&](size_t last_len) {
        values.assign(16, std::string(250, 'v'));
        values.back().assign(last_len, 'v');
        extra.clear();
        for (const auto& v : values) extra.push_back(txt(kInstance, "k", v));
        uint8_t msg[GM_DNS_MSG_MAX];
        return gm_mdns_build_multicast(msg, &answer, extra.data(), static_cast<int>(extra.size()), 0x8001, 60);
    };
    const size_t base = build(0);
    ASSERT_GT(base, 0u);
    ASSERT_LT(base, GM_DNS_MSG_MAX);
    const size_t exact = GM_DNS_MSG_MAX - base;  // bytes still free with an empty last value
    ASSERT_LE(exact, 250u);
    EXPECT_EQ(build(exact), GM_DNS_MSG_MAX);
    EXPECT_EQ(build(exact + 1), 0u);
}

TEST(DnsWriter, LegacyAnswerRepeatsTheQuestionAsAskedWithoutCacheFlushAndShortTtls) {
    announcement an;
    // A query as dig writes it: id, RD set, one question of class IN, letters as typed.
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,   0,  0,   0,   9,
                             '_',  'G',  'L',  'I',  'M', 'M', 'O', 'R', 'A', 4,  '_', 't', 'c',
                             'p',  5,    'L',  'O',  'C', 'A', 'L', 0,   0,   12, 0,   1};
    const gm_dns_question_ref q{query, sizeof query, 12};
    uint8_t msg[GM_DNS_MSG_MAX];
    const size_t len = gm_mdns_build_response(msg, 0x1234, &q, 1, &an.recs[0], 1, &an.recs[1], 5, true);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(u16(msg), 0x1234);
    EXPECT_EQ(u16(msg + 2), 0x8400);
    EXPECT_EQ(u16(msg + 4), 1);
    EXPECT_EQ(u16(msg + 6), 1);
    EXPECT_EQ(u16(msg + 10), 3);
    // The question section is the query's, byte for byte.
    EXPECT_EQ(std::memcmp(msg + 12, query + 12, sizeof query - 12), 0);
    const auto got = read_all(msg, len);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].section, 0);
    EXPECT_EQ(got[0].rclass, 1);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].rclass, 1) << i;
        EXPECT_EQ(got[i].ttl, 10u) << i;
    }

    // The same records for an mDNS asker: no question, the records' own class and TTL,
    // and several answers in one message.
    const size_t n2 = gm_mdns_build_response(msg, 0, nullptr, 0, &an.recs[0], 2, &an.recs[2], 4, false);
    ASSERT_GT(n2, 0u);
    EXPECT_EQ(u16(msg + 4), 0);
    EXPECT_EQ(u16(msg + 6), 2);
    EXPECT_EQ(u16(msg + 10), 2);
    const auto mc = read_all(msg, n2);
    ASSERT_EQ(mc.size(), 4u);
    EXPECT_EQ(mc[0].rclass, 1);  // PTR: never the cache-flush bit
    for (size_t i = 1; i < mc.size(); ++i) EXPECT_EQ(mc[i].rclass, 0x8001) << i;
    for (const auto& r : mc) EXPECT_EQ(r.ttl, 120u);
    EXPECT_EQ(mc[3].type, GM_DNS_TYPE_TXT);

    // A question whose name cannot be read, and an empty answer list, give nothing.
    const uint8_t bad[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
    const gm_dns_question_ref bq{bad, sizeof bad, 12};
    EXPECT_EQ(gm_mdns_build_response(msg, 1, &bq, 1, &an.recs[0], 1, nullptr, 0, true), 0u);
    EXPECT_EQ(gm_mdns_build_response(msg, 1, nullptr, 0, &an.recs[0], 0, nullptr, 0, false), 0u);
}

// A message laid out by hand, for the hostile-input cases below: a 12-byte header,
// then the given bytes.
std::vector<uint8_t> raw(std::initializer_list<uint8_t> body, uint16_t qd = 0, uint16_t an = 0, uint16_t flags = 0) {
    std::vector<uint8_t> m(12, 0);
    m[2] = static_cast<uint8_t>(flags >> 8);
    m[3] = static_cast<uint8_t>(flags);
    m[5] = static_cast<uint8_t>(qd);
    m[7] = static_cast<uint8_t>(an);
    m.insert(m.end(), body);
    return m;
}

// A heap copy of exactly n bytes, so that AddressSanitizer sees any read past them.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* p, size_t n) {
    std::unique_ptr<uint8_t[]> c(new uint8_t[n ? n : 1]);
    std::memcpy(c.get(), p, n);
    return c;
}

TEST(DnsReader, PointerRulesAndLimits) {
    // A pointer to itself, one to its own second byte, one past the end, one cut short.
    for (const auto& m : {raw({0xC0, 12}), raw({0xC0, 13}), raw({0xC0, 200}), raw({0xC0})}) {
        char out[GM_DNS_NAME_TEXT_MAX];
        EXPECT_EQ(gm_dns_read_name(m.data(), m.size(), 12, out), 0u);
        EXPECT_FALSE(gm_dns_skip_name(m.data(), m.size(), 12, nullptr));
    }
    // 16 pointers in a row are followed, 17 are not.
    for (int n : {16, 17}) {
        std::vector<uint8_t> m(12, 0);
        m.insert(m.end(), {1, 'x', 0});  // the name "x." at 12
        for (int i = 0; i < n; ++i) {
            const size_t prev = i == 0 ? 12 : m.size() - 2;
            m.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));
            m.push_back(static_cast<uint8_t>(prev));
        }
        char out[GM_DNS_NAME_TEXT_MAX];
        const size_t len = gm_dns_read_name(m.data(), m.size(), m.size() - 2, out);
        EXPECT_EQ(len, n == 16 ? 2u : 0u) << n;
    }
}

TEST(DnsReader, LabelCountTextLengthAndControlBytes) {
    auto labels = [](int n, size_t each) {
        std::vector<uint8_t> m(12, 0);
        for (int i = 0; i < n; ++i) {
            m.push_back(static_cast<uint8_t>(each));
            m.insert(m.end(), each, 'a');
        }
        m.push_back(0);
        return m;
    };
    char out[GM_DNS_NAME_TEXT_MAX];
    auto m64 = labels(64, 1), m65 = labels(65, 1);
    EXPECT_EQ(gm_dns_read_name(m64.data(), m64.size(), 12, out), 128u);
    EXPECT_EQ(gm_dns_read_name(m65.data(), m65.size(), 12, out), 0u);
    EXPECT_FALSE(gm_dns_skip_name(m65.data(), m65.size(), 12, nullptr));
    // Text beyond 256 bytes is cut: the last label short and no '.' after it.
    auto big = labels(5, 60);
    ASSERT_EQ(gm_dns_read_name(big.data(), big.size(), 12, out), 256u);
    EXPECT_EQ(out[255], 'a');
    EXPECT_EQ(out[60], '.');
    // Lengths 64 to 191 are label lengths, not pointers.
    auto len100 = labels(1, 100);
    EXPECT_EQ(gm_dns_read_name(len100.data(), len100.size(), 12, out), 101u);
    // NUL or control bytes make a received name unreadable; skipping still works.
    for (uint8_t bad : {uint8_t{0}, uint8_t{0x0A}, uint8_t{0x1F}, uint8_t{0x7F}}) {
        auto m = raw({3, 'a', bad, 'b', 0});
        EXPECT_EQ(gm_dns_read_name(m.data(), m.size(), 12, out), 0u) << int(bad);
        EXPECT_TRUE(gm_dns_skip_name(m.data(), m.size(), 12, nullptr));
    }
}

TEST(DnsReader, ServicesNameComparedWithoutCase) {
    const char* wire = "\x09_SERVICES\x07_dns-sd\x04_udp\x05Local";
    std::vector<uint8_t> m(12, 0);
    m.insert(m.end(), wire, wire + std::strlen(wire) + 1);
    size_t after = 0;
    EXPECT_TRUE(gm_dns_is_services_name(m.data(), m.size(), 12, &after));
    EXPECT_EQ(after, m.size());
    auto other = raw({9, '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 'x', 0});
    after = 7;
    EXPECT_FALSE(gm_dns_is_services_name(other.data(), other.size(), 12, &after));
    EXPECT_EQ(after, 7u);
}

TEST(DnsReader, TxtItems) {
    struct item {
        std::string key;
        bool has_value;
        std::string value;
    };
    auto items_of = [](const std::string& data) {
        gm_dns_txt_item it[GM_DNS_TXT_ITEMS_MAX];
        const int n =
            gm_dns_read_txt_items(reinterpret_cast<const uint8_t*>(data.data()), data.size(), it, GM_DNS_TXT_ITEMS_MAX);
        std::vector<item> out;
        for (int i = 0; i < n; ++i)
            out.push_back(
                {std::string(reinterpret_cast<const char*>(it[i].key), it[i].key_len), it[i].value != nullptr,
                 it[i].value ? std::string(reinterpret_cast<const char*>(it[i].value), it[i].value_len) : ""});
        return out;
    };
    const std::string data =
        std::string("\x03pin") + "\x02=x" + "\x02v=" + std::string(1, '\0') + "\x04\x01k=1" + "\x80xyz";
    const auto got = items_of(data);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, "pin");
    EXPECT_FALSE(got[0].has_value);
    EXPECT_EQ(got[1].key, "v");
    EXPECT_TRUE(got[1].has_value);
    EXPECT_EQ(got[1].value, "");
    // A control byte in the key passes the string over; the length byte 0x80 runs past the end.
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += std::string("\x03k=") + char('0' + i);
    const auto first8 = items_of(nine);
    ASSERT_EQ(first8.size(), 8u);
    EXPECT_EQ(first8[7].value, "7");
    // A value may hold any bytes.
    const auto bin = items_of(std::string("\x05k=\x00\xff\x01", 6));
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].value, std::string("\x00\xff\x01", 3));
}

TEST(DnsReader, QuestionAndSectionRules) {
    // An enumeration question in a response is passed over, the service type question is not.
    {
        std::vector<uint8_t> m = raw({}, 2, 0, 0x8400);
        const char* q1 = "\x09_services\x07_dns-sd\x04_udp\x05local";
        m.insert(m.end(), q1, q1 + std::strlen(q1) + 1);
        m.insert(m.end(), {0, 12, 0, 1});
        const char* q2 = "\x09_glimmora\x04_tcp\x05local";
        m.insert(m.end(), q2, q2 + std::strlen(q2) + 1);
        m.insert(m.end(), {0, 12, 0x80, 1});
        const auto got = read_all(m.data(), m.size());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, kService);
        EXPECT_EQ(got[0].rclass, 0x8001);  // as received
    }
    // A question of class 3 stops question reading; the records start right after it.
    {
        std::vector<uint8_t> m = raw({1, 'q', 0, 0, 1, 0, 3, 1, 'q', 0, 0, 1, 0, 1}, 2, 0);
        m.insert(m.end(), {1, 'r', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
        m[7] = 1;
        const auto got = read_all(m.data(), m.size());
        ASSERT_EQ(got.size(), 0u);  // the "answer" there is the second question's bytes: no fit
    }
    // A record whose data runs past the message ends its section and the later ones.
    {
        std::vector<uint8_t> m = raw({1, 'r', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 200, 1, 2, 3, 4}, 0, 1);
        m[11] = 1;  // an additional record that must not be read
        m.insert(m.end(), {1, 's', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 0});
        EXPECT_EQ(read_all(m.data(), m.size()).size(), 0u);
    }
    // Fewer than 12 bytes: ignored.
    const uint8_t tiny[11] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(read_all(tiny, sizeof tiny).size(), 0u);
}

TEST(DnsReader, TruncatedAtEveryByteStaysInside) {
    announcement an;
    uint8_t msg[GM_DNS_MSG_MAX];
    const size_t len = gm_mdns_build_multicast(msg, &an.recs[0], &an.recs[1], 5, 0x8001, 60);
    size_t last = 0;
    for (size_t n = 0; n < len; ++n) {
        auto copy = exact_copy(msg, n);
        const size_t got = read_all(copy.get(), n).size();
        EXPECT_LE(got, 4u);
        EXPECT_GE(got, last);  // a longer prefix never hands on fewer records
        last = got;
    }
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(read_all(msg, len).size(), 4u);
}

}  // namespace
