#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pake/sha256.h"
#include "pake/spake2.h"

namespace {

using bytes = std::vector<uint8_t>;

// gm_hex_decode answers malformed text with an empty vector, so the check turns a typo in a
// constant into a reported failure.
bytes unhex(const std::string& s) {
    bytes b = gm_hex_decode(s);
    EXPECT_FALSE(b.empty()) << s;
    return b;
}
std::string hex(const bytes& b) { return gm_hex_encode(b.data(), b.size()); }

// RFC 9382, Appendix B, first P-256 vector (identities "server" and "client", empty AAD).
namespace rfc {
const std::string A = "server";
const std::string B = "client";
const char* w = "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f";
const char* x = "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729";
const char* y = "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be";
const char* pA =
    "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1"
    "eeb4116988ede5f912c";
const char* pB =
    "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543c"
    "eca528afb591a1e0b7";
const char* K =
    "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d528501f907e04d97515f"
    "be83db277b715d3325";
const char* Ka = "15bdf72e2b35b5c9e5663168e960a91b";
const char* KcA = "00c12546835755c86d8c0db7851ae86f";
const char* KcB = "a9fa3406c3b781b93d804485430ca27a";
const char* cA = "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0";
const char* cB = "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b";
}  // namespace rfc

const char* k_order_n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Length-prefixed field as the transcript lays it out, written here from the layout, not the code.
void field(bytes& tt, const bytes& v) {
    // The length goes in as eight bytes, lowest first: 65 becomes 41 00 00 00 00 00 00 00 in hex.
    for (int i = 0; i < 8; ++i) tt.push_back(uint8_t(uint64_t(v.size()) >> (8 * i)));
    tt.insert(tt.end(), v.begin(), v.end());
}

// Drops y and keeps its lowest bit in the prefix. Byte 64 is the last byte of y: pA ends in 2c,
// which gives 02, and pB ends in b7, which gives 03. The input must be a 65-byte uncompressed
// share.
bytes compress(const bytes& uncompressed) {
    bytes c(uncompressed.begin(), uncompressed.begin() + 33);
    c[0] = uint8_t(0x02 | (uncompressed[64] & 1));
    return c;
}

// K sits in the fifth field; with 6-byte identities and shares of len_a and len_b bytes.
bytes k_from_tt(const bytes& tt, size_t len_a, size_t len_b) {
    // Four fields and their lengths come first, then K's own 8-byte length. Two 65-byte shares
    // give 182, and a 33-byte one beside a 65-byte one gives 150.
    size_t off = 8 + 6 + 8 + 6 + 8 + len_a + 8 + len_b + 8;
    if (tt.size() < off + 65) return {};
    return bytes(tt.begin() + long(off), tt.begin() + long(off) + 65);
}

struct Pair {
    Spake2 a, b;
};

// Both sides get the identities in the same order and the same w; only the role letter and the
// scalar differ. Neither is finished yet, so each test chooses the peer share and context.
Pair rfc_pair() {
    Pair p;
    gm_spake2_start(p.a, 'A', rfc::A, rfc::B, unhex(rfc::w), unhex(rfc::x));
    gm_spake2_start(p.b, 'B', rfc::A, rfc::B, unhex(rfc::w), unhex(rfc::y));
    return p;
}

TEST(Spake2, Rfc9382VectorEndToEnd) {
    Pair p = rfc_pair();
    EXPECT_EQ(hex(p.a.share), rfc::pA);
    EXPECT_EQ(hex(p.b.share), rfc::pB);

    ASSERT_TRUE(gm_spake2_finish(p.a, p.b.share, ""));
    ASSERT_TRUE(gm_spake2_finish(p.b, p.a.share, ""));

    // The expected transcript is rebuilt field by field, each with its length: 48 + 6 + 6 + 65 +
    // 65 + 65 + 32 = 287 bytes. Side A's share comes before side B's in both transcripts, no
    // matter which side builds it.
    bytes tt;
    field(tt, bytes(rfc::A.begin(), rfc::A.end()));
    field(tt, bytes(rfc::B.begin(), rfc::B.end()));
    field(tt, unhex(rfc::pA));
    field(tt, unhex(rfc::pB));
    field(tt, unhex(rfc::K));
    field(tt, unhex(rfc::w));
    EXPECT_EQ(hex(p.a.tt), hex(tt));
    EXPECT_EQ(hex(p.b.tt), hex(tt));

    gm_sha256_digest h = gm_sha256(p.a.tt.data(), p.a.tt.size());
    EXPECT_EQ(gm_hex_encode(h.data() + 16, 16), rfc::Ka);

    for (const Spake2* s : {&p.a, &p.b}) {
        EXPECT_EQ(hex(s->kc_a), rfc::KcA);
        EXPECT_EQ(hex(s->kc_b), rfc::KcB);
    }
    EXPECT_EQ(hex(gm_spake2_confirm_mac(p.a)), rfc::cA);
    EXPECT_EQ(hex(gm_spake2_confirm_mac(p.b)), rfc::cB);
    EXPECT_TRUE(gm_spake2_check_mac(p.a, unhex(rfc::cB)));
    EXPECT_TRUE(gm_spake2_check_mac(p.b, unhex(rfc::cA)));
    // A side never accepts its own MAC as the peer's.
    EXPECT_FALSE(gm_spake2_check_mac(p.a, unhex(rfc::cA)));
}

TEST(Spake2, CompressedPeerShareGivesSameKey) {
    // pA has an even y, pB an odd one: both parities of the square root.
    Pair p = rfc_pair();
    ASSERT_TRUE(gm_spake2_finish(p.b, compress(p.a.share), ""));
    ASSERT_TRUE(gm_spake2_finish(p.a, compress(p.b.share), ""));
    // The compressed share shortens its own field, so the lengths change places: side B received
    // A's share in 33 bytes, side A received B's.
    EXPECT_EQ(hex(k_from_tt(p.b.tt, 33, 65)), rfc::K);
    EXPECT_EQ(hex(k_from_tt(p.a.tt, 65, 33)), rfc::K);
    // The share enters the transcript as received.
    EXPECT_EQ(p.b.tt.size(), 6u * 8 + 6 + 6 + 33 + 65 + 65 + 32);

    // The wrong parity names the mirrored point, a valid share with another key.
    bytes flipped = compress(p.a.share);
    flipped[0] ^= 0x01;
    ASSERT_TRUE(gm_spake2_finish(p.b, flipped, ""));
    EXPECT_NE(hex(k_from_tt(p.b.tt, 33, 65)), rfc::K);
}

TEST(Spake2, RejectsInvalidPeerShares) {
    Pair p = rfc_pair();
    bytes off_curve = unhex(rfc::pA);
    off_curve[64] ^= 0x01;
    bytes wrong_prefix = unhex(rfc::pA);
    wrong_prefix[0] = 0x05;
    bytes x_not_on_curve(33, 0x00);  // x = 1: x^3 - 3x + b is not a square mod p
    x_not_on_curve[0] = 0x02;
    x_not_on_curve[32] = 0x01;
    bytes x_too_big(33, 0xff);
    x_too_big[0] = 0x03;
    bytes compressed_bad_prefix = compress(unhex(rfc::pA));
    compressed_bad_prefix[0] = 0x04;
    // Exactly w*N: the unblinded point would be at infinity.
    bytes w_times_n = unhex(
        "04012f3c32af2c3dd3ffc98c81bfb37d262ebafc3f71065def69da12e369d8778c9a6af8cbf8eb3b6a0fa1035586bd7de73bbce56dfe2e"
        "f9"
        "4fabc045a8dcc356b1");

    struct Case {
        const char* what;
        bytes share;
    };
    const Case cases[] = {
        {"64 bytes",
         [] {
             bytes b = unhex(rfc::pB);
             b.pop_back();
             return b;
         }()},
        {"66 bytes",
         [] {
             bytes b = unhex(rfc::pB);
             b.push_back(0);
             return b;
         }()},
        {"65 not on curve", off_curve},
        {"65 with prefix 05", wrong_prefix},
        {"point at infinity", bytes{0x00}},
        {"empty", bytes{}},
        {"compressed x not on curve", x_not_on_curve},
        {"compressed x above p", x_too_big},
        {"33 bytes with prefix 04", compressed_bad_prefix},
        {"blinding cancels", w_times_n},
    };
    for (const auto& c : cases) {
        Spake2 a = p.a;
        EXPECT_FALSE(gm_spake2_finish(a, c.share, "")) << c.what;
        EXPECT_TRUE(a.tt.empty() && a.kc_a.empty() && a.kc_b.empty()) << c.what;
        EXPECT_TRUE(gm_spake2_confirm_mac(a).empty()) << c.what;
        EXPECT_FALSE(gm_spake2_check_mac(a, unhex(rfc::cB))) << c.what;
    }
}

TEST(Spake2, FailedFinishKeepsEarlierKeys) {
    Pair p = rfc_pair();
    ASSERT_TRUE(gm_spake2_finish(p.a, p.b.share, ""));
    // A finish that cleared or overwrote fields before it had validated the share would differ
    // from this copy.
    const Spake2 before = p.a;
    EXPECT_FALSE(gm_spake2_finish(p.a, bytes{0x00}, "other"));
    EXPECT_EQ(p.a.tt, before.tt);
    EXPECT_EQ(p.a.kc_a, before.kc_a);
    EXPECT_EQ(p.a.kc_b, before.kc_b);
    // Running it again rebuilds from scratch with the new context.
    ASSERT_TRUE(gm_spake2_finish(p.a, p.b.share, "other"));
    // The context is not part of the transcript but goes into the confirmation keys, so tt stays
    // equal while kc_a changes.
    EXPECT_EQ(p.a.tt, before.tt);
    EXPECT_NE(p.a.kc_a, before.kc_a);
}

TEST(Spake2, StartFailuresLeaveShareEmpty) {
    const bytes w = unhex(rfc::w), x = unhex(rfc::x);
    // The same number as w behind a leading zero byte: the length alone must cause the refusal.
    bytes w33(33, 0);
    std::copy(w.begin(), w.end(), w33.begin() + 1);
    // The last byte goes from 51 to 52 with no carry. Reduced modulo n this scalar would be 1, a
    // usable value, so it has to be rejected by range.
    bytes n_plus_1 = unhex(k_order_n);
    n_plus_1[31] = uint8_t(n_plus_1[31] + 1);
    struct Case {
        const char* what;
        bytes w, x;
    };
    // x has no empty case, because an empty x asks for a random scalar.
    const Case cases[] = {
        {"x = 0", w, bytes(32, 0)},
        {"x = n", w, unhex(k_order_n)},
        {"x = n + 1", w, n_plus_1},
        {"w = 0", bytes(32, 0), x},
        {"w of 31 bytes", bytes(w.begin() + 1, w.end()), x},
        {"w of 33 bytes", w33, x},
        {"w empty", bytes{}, x},
    };
    for (const auto& c : cases) {
        Spake2 s;
        gm_spake2_start(s, 'A', "viewer", "123456789", c.w, c.x);
        EXPECT_TRUE(s.share.empty()) << c.what;
        EXPECT_FALSE(gm_spake2_finish(s, unhex(rfc::pB), "")) << c.what;
        EXPECT_TRUE(gm_spake2_confirm_mac(s).empty()) << c.what;
    }
}

TEST(Spake2, RandomScalarsGiveFreshShares) {
    const bytes w = gm_spake2_derive_w("123456");
    std::set<std::string> shares;
    for (int i = 0; i < 4; ++i) {
        Spake2 s;
        // The empty last argument makes start draw its own scalar. w and the identities stay the
        // same, so differing shares can only come from x.
        gm_spake2_start(s, 'A', "viewer", "123456789", w, {});
        ASSERT_EQ(s.share.size(), 65u);
        EXPECT_EQ(s.share[0], 0x04);
        EXPECT_EQ(s.x.size(), 32u);
        shares.insert(hex(s.share));
    }
    EXPECT_EQ(shares.size(), 4u);
}

// One exchange the way the viewer and the host run it.
struct Outcome {
    bool finish_a, finish_b, a_accepts_b, b_accepts_a;
    bytes kc_a, kc_b;
};

// Side b, the host, finishes first and makes its MAC; then a finishes and checks it, and last b
// checks a's. Separate offers and answers let a case give each side its own view of the session.
Outcome exchange(const std::string& pin_a, const std::string& pin_b, const std::string& offer_a,
                 const std::string& offer_b, const std::string& answer_a, const std::string& answer_b) {
    const std::string id = "123456789";
    Spake2 a, b;
    gm_spake2_start(a, 'A', "viewer", id, gm_spake2_derive_w(pin_a), {});
    gm_spake2_start(b, 'B', "viewer", id, gm_spake2_derive_w(pin_b), {});
    Outcome o{};
    o.finish_b = gm_spake2_finish(b, gm_hex_decode(gm_hex_encode(a.share.data(), a.share.size())),
                                  gm_inet_confirm_context(offer_b.data(), offer_b.size(), answer_b));
    bytes cb = gm_spake2_confirm_mac(b);
    o.finish_a = gm_spake2_finish(a, gm_hex_decode(gm_hex_encode(b.share.data(), b.share.size())),
                                  gm_inet_confirm_context(offer_a.data(), offer_a.size(), answer_a));
    o.a_accepts_b = gm_spake2_check_mac(a, cb);
    o.b_accepts_a = gm_spake2_check_mac(b, gm_spake2_confirm_mac(a));
    o.kc_a = a.kc_a;
    o.kc_b = a.kc_b;
    // 48 bytes of lengths, identities of 6 and 9, three points of 65 and w with 32 add up to 290.
    EXPECT_EQ(a.tt.size(), 290u);
    return o;
}

TEST(Spake2, ExchangeOutcomes) {
    const std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB:CD\r\n";
    const std::string answer = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 EF:01\r\n";
    std::string offer2 = offer, answer2 = answer;
    offer2[20] ^= 0x01;
    // Third from the end is the last fingerprint digit, before CR and LF: 01 becomes 00.
    answer2[answer2.size() - 3] ^= 0x01;

    struct Case {
        const char* what;
        std::string pin_a, pin_b, offer_a, offer_b, answer_a, answer_b;
        bool accepted;
    };
    const Case cases[] = {
        {"same PIN", "123456", "123456", offer, offer, answer, answer, true},
        {"empty PIN on both", "", "", offer, offer, answer, answer, true},
        {"different PIN", "123456", "123457", offer, offer, answer, answer, false},
        {"offer changed on the viewer's side", "123456", "123456", offer2, offer, answer, answer, false},
        {"answer changed on the host's side", "123456", "123456", offer, offer, answer, answer2, false},
    };
    for (const auto& c : cases) {
        Outcome o = exchange(c.pin_a, c.pin_b, c.offer_a, c.offer_b, c.answer_a, c.answer_b);
        // Finish succeeds even with different PINs or texts; the mismatch shows only when the MACs
        // are checked.
        EXPECT_TRUE(o.finish_a && o.finish_b) << c.what;
        EXPECT_EQ(o.a_accepts_b, c.accepted) << c.what;
        EXPECT_EQ(o.b_accepts_a, c.accepted) << c.what;
        EXPECT_EQ(o.kc_a.size(), 16u);
        // Distinct keys per direction keep a side from taking its own MAC, sent back to it, for
        // the peer's.
        EXPECT_NE(o.kc_a, o.kc_b) << c.what;
    }
}

TEST(Spake2, CheckMacNeedsExactly32MatchingBytes) {
    Pair p = rfc_pair();
    ASSERT_TRUE(gm_spake2_finish(p.a, p.b.share, ""));
    const bytes good = unhex(rfc::cB);
    ASSERT_TRUE(gm_spake2_check_mac(p.a, good));
    EXPECT_FALSE(gm_spake2_check_mac(p.a, bytes(good.begin(), good.end() - 1)));
    bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(gm_spake2_check_mac(p.a, longer));
    EXPECT_FALSE(gm_spake2_check_mac(p.a, {}));
    // Flips every bit of the MAC once; bit 10, for one, is mask 04 in byte 1. A comparison that
    // skipped a byte would let some of these pass.
    for (size_t bit = 0; bit < 256; ++bit) {
        bytes bad = good;
        bad[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_FALSE(gm_spake2_check_mac(p.a, bad)) << "bit " << bit;
    }
}

TEST(Spake2, DeriveW) {
    // Independent reference: (SHA-256(label0 || pin) || SHA-256(label1 || pin)) mod n, computed
    // outside this code base. A change here means the labels changed and old copies no longer pair.
    EXPECT_EQ(hex(gm_spake2_derive_w("123456")), "b470aa0198b4d21cd4825f04d104f75cc6aafd4f536f5a84be6a308669a38188");
    EXPECT_EQ(hex(gm_spake2_derive_w("")), "78a43a628661ca545c3d0fb312383cf35dbf34aa0c263ab0009f0997d239e4c9");
    EXPECT_EQ(gm_spake2_derive_w("123456"), gm_spake2_derive_w("123456"));
    EXPECT_NE(gm_spake2_derive_w("123456"), gm_spake2_derive_w("654321"));
}

TEST(Spake2, ConfirmContextLayout) {
    const char offer[] = {'o', '\0', 'f'};
    // 15 bytes of label, a line feed, 3 of offer, a line feed and 3 of answer make 23. The
    // explicit length is needed because the expected text holds a NUL.
    EXPECT_EQ(gm_inet_confirm_context(offer, sizeof offer, "ans"), std::string("Glimmora SDP v1\no\0f\nans", 23));
    EXPECT_EQ(gm_inet_confirm_context("", 0, ""), "Glimmora SDP v1\n\n");
}

TEST(Hex, EncodeAndDecode) {
    const uint8_t all[] = {0x00, 0x0a, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(gm_hex_encode(all, sizeof all), "000a7f80abcdefff");
    EXPECT_EQ(gm_hex_encode(all, 0), "");
    EXPECT_EQ(gm_hex_decode("000a7f80abcdefff"), bytes(all, all + sizeof all));
    EXPECT_EQ(gm_hex_decode("ABCDEF"), (bytes{0xab, 0xcd, 0xef}));

    struct Case {
        const char* text;
        bytes want;
    };
    const Case cases[] = {
        {"0A", {0x0a}}, {"0a", {0x0a}}, {"", {}},       {"a", {}},  {"abc", {}}, {"0g", {}}, {"g0", {}}, {"0 ", {}},
        {"-1", {}},     {"0x", {}},     {"abcdeg", {}}, {"@0", {}}, {"`a", {}},  {"G0", {}}, {":0", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(gm_hex_decode(c.text), c.want) << '"' << c.text << '"';
    EXPECT_TRUE(gm_hex_decode(std::string("0\0", 2)).empty());
}

TEST(Random, BytesFromSystemGenerator) {
    EXPECT_TRUE(gm_random_bytes(0).empty());
    bytes a = gm_random_bytes(64), b = gm_random_bytes(64);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(gm_random_bytes(1 << 20).size(), size_t(1) << 20);

    bytes out(64, 0);
    EXPECT_EQ(gm_rng_callback(nullptr, out.data(), out.size()), 0);
    EXPECT_NE(out, bytes(64, 0));
}

}  // namespace
