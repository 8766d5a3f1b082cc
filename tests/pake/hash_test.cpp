#include <gtest/gtest.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <random>
#include <string>
#include <vector>

#include "pake/hex.h"
#include "pake/sha256.h"

namespace {

std::string hex(const gm_sha256_digest& d) { return gm_hex_encode(d.data(), d.size()); }
std::string hex(const std::vector<uint8_t>& v) { return gm_hex_encode(v.data(), v.size()); }

// Keeps the low byte of each generator output. The generator is passed by reference, so successive
// calls in a test give different data.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Both ends are included. The counter is an int because a uint8_t would wrap from 255 to 0 and the
// loop for last = 0xff would not end.
std::vector<uint8_t> byte_range(int first, int last) {
    std::vector<uint8_t> v;
    for (int b = first; b <= last; ++b) v.push_back(uint8_t(b));
    return v;
}

// Message lengths around the one- and two-block padding boundaries, plus longer runs.
const std::vector<size_t> k_lengths = {0,   1,   3,   31,  32,  55,  56,  57,  63,  64,  65,  100,  119,
                                       120, 121, 127, 128, 129, 183, 184, 191, 192, 255, 256, 1000, 4097};

TEST(Sha256, PublishedDigests) {
    struct Case {
        std::string msg;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(gm_sha256(c.msg.data(), c.msg.size())), c.digest) << c.msg;
}

TEST(Sha256, MillionA) {
    const std::string a(1000000, 'a');
    const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(hex(gm_sha256(a.data(), a.size())), want);
    // An odd chunk size keeps the block buffer misaligned on every call.
    Sha256 s;
    gm_sha256_init(s);
    for (size_t off = 0; off < a.size(); off += 997)
        gm_sha256_update(s, a.data() + off, std::min<size_t>(997, a.size() - off));
    EXPECT_EQ(hex(gm_sha256_final(s)), want);
}

TEST(Sha256, PiecewiseEqualsOneShot) {
    std::mt19937 rng(1);
    // For the lengths at the edges: 55 bytes plus the 0x80 byte and the 8-byte length make exactly
    // 64, while 56 needs a second block; 119 and 120 do the same one block later.
    for (size_t len : k_lengths) {
        const std::vector<uint8_t> msg = random_bytes(rng, len);
        const gm_sha256_digest whole = gm_sha256(msg.data(), msg.size());

        // Splits: single bytes, 63 + 1, 64 + 64 + rest; empty updates in between.
        std::vector<std::vector<size_t>> splits = {std::vector<size_t>(len, 1), {63, 1}, {64, 64}};
        for (const auto& split : splits) {
            Sha256 s;
            gm_sha256_init(s);
            size_t off = 0;
            for (size_t piece : split) {
                // Clamped to what is left, so one split serves all lengths: at len 31, {63, 1}
                // gives pieces of 31 and 0.
                size_t take = std::min(piece, len - off);
                gm_sha256_update(s, msg.data() + off, take);
                // An empty update must change neither the digest nor the byte count.
                gm_sha256_update(s, msg.data(), 0);
                off += take;
            }
            // Hands over what the split did not cover: at len 200, {64, 64} leaves 72 bytes. For
            // shorter messages this may be one more empty update.
            gm_sha256_update(s, msg.data() + off, len - off);
            // total counts message bytes, not bits, and does not include padding, so it is
            // compared before the digest is finished.
            EXPECT_EQ(s.total, len);
            EXPECT_EQ(hex(gm_sha256_final(s)), hex(whole)) << "len " << len << " split " << split.size();
        }
    }
}

TEST(Sha256, MatchesMbedtls) {
    std::mt19937 rng(2);
    for (size_t len : k_lengths) {
        for (int round = 0; round < 4; ++round) {
            const std::vector<uint8_t> msg = random_bytes(rng, len);
            gm_sha256_digest ref;
            // The last argument, 0, selects SHA-256; 1 would give SHA-224.
            ASSERT_EQ(mbedtls_sha256_ret(msg.data(), msg.size(), ref.data(), 0), 0);
            EXPECT_EQ(hex(gm_sha256(msg.data(), msg.size())), hex(ref)) << "len " << len;
        }
    }
}

TEST(HmacSha256, Rfc4231) {
    struct Case {
        std::vector<uint8_t> key;
        std::string data;
        const char* mac;  // case 5 publishes only the first 128 bits
    };
    const std::string s6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string s7 =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {byte_range(1, 25), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {std::vector<uint8_t>(131, 0xaa), s6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa), s7, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int n = 1;
    for (const auto& c : cases) {
        std::string got = hex(gm_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size()));
        EXPECT_EQ(got.substr(0, std::string(c.mac).size()), c.mac) << "case " << n;
        ++n;
    }
}

TEST(HmacSha256, MatchesMbedtlsAcrossKeyAndDataLengths) {
    // 64-byte keys are used as they are; 65 and up are hashed first.
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    ASSERT_NE(md, nullptr);
    std::mt19937 rng(3);
    for (size_t key_len : {0, 1, 16, 32, 63, 64, 65, 127, 128, 131, 200}) {
        // HMAC hashes a 64-byte key block ahead of the data, so the padding edges stay at the same
        // data lengths: 64 + 55 + 9 = 128 fills two blocks, and 56 bytes of data need a third.
        for (size_t data_len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 290}) {
            const std::vector<uint8_t> key = random_bytes(rng, key_len);
            const std::vector<uint8_t> data = random_bytes(rng, data_len);
            gm_sha256_digest ref;
            // An ASSERT, because without a reference value the comparison below would mean
            // nothing.
            ASSERT_EQ(mbedtls_md_hmac(md, key.data(), key.size(), data.data(), data.size(), ref.data()), 0);
            EXPECT_EQ(hex(gm_hmac_sha256(key.data(), key.size(), data.data(), data.size())), hex(ref))
                << "key " << key_len << " data " << data_len;
        }
    }
}

TEST(HkdfSha256, Rfc5869WithSalt) {
    // Cases 1 and 2 carry a salt, which this module never passes: extract by
    // HMAC keyed with the salt, then check the expand half.
    struct Case {
        std::vector<uint8_t> ikm, salt, info;
        size_t len;
        const char *prk, *okm;
    };
    const Case cases[] = {
        {std::vector<uint8_t>(22, 0x0b), byte_range(0x00, 0x0c), byte_range(0xf0, 0xf9), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    };
    for (const auto& c : cases) {
        // In the extract step the salt is the HMAC key and the input keying material is the
        // message; swapping them gives a different prk.
        gm_sha256_digest prk = gm_hmac_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size());
        EXPECT_EQ(hex(prk), c.prk);
        // Built from iterators, so the length comes from the vector and bytes above 0x7f pass
        // through unchanged.
        std::string info(c.info.begin(), c.info.end());
        // Expand yields 32 bytes a round and cuts the last one: 42 is 32 + 10, and 82 is 32 + 32 +
        // 18, so the second case also chains a third round.
        EXPECT_EQ(hex(gm_hkdf_sha256_expand(prk, info, c.len)), c.okm);
    }
}

TEST(HkdfSha256, Rfc5869Case3AbsentSalt) {
    // The one-call form takes no salt argument, so this vector covers extract and expand together,
    // here with empty info.
    std::vector<uint8_t> okm = gm_hkdf_sha256(std::vector<uint8_t>(22, 0x0b), "", 42);
    EXPECT_EQ(hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, OutputLengths) {
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    std::mt19937 rng(4);
    const std::vector<uint8_t> ikm = random_bytes(rng, 16);
    const std::string info = "ConfirmationKeys\nsome context";
    EXPECT_TRUE(gm_hkdf_sha256(ikm, info, 0).empty());
    for (size_t len : {1, 16, 31, 32, 33, 64, 65, 100, 255}) {
        std::vector<uint8_t> ref(len);
        ASSERT_EQ(
            mbedtls_hkdf(md, nullptr, 0, ikm.data(), ikm.size(), reinterpret_cast<const unsigned char*>(info.data()),
                         info.size(), ref.data(), ref.size()),
            0);
        std::vector<uint8_t> got = gm_hkdf_sha256(ikm, info, len);
        EXPECT_EQ(got.size(), len);
        EXPECT_EQ(hex(got), hex(ref)) << "len " << len;
    }
    // A longer output extends a shorter one.
    std::vector<uint8_t> one = gm_hkdf_sha256(ikm, info, 32), two = gm_hkdf_sha256(ikm, info, 33);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin()));
}

}  // namespace
