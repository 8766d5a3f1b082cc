#include "pake/spake2.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <cstring>

#include "pake/sha256.h"

// sizeof counts the NUL, so 25 text bytes give 26. The build stops if an edit to the header shifts
// the part digit or the closing newline.
static_assert(sizeof GM_SPAKE2_W_LABEL_0 == 26 && sizeof GM_SPAKE2_W_LABEL_1 == 26);
static_assert(GM_SPAKE2_W_LABEL_0[23] == '0' && GM_SPAKE2_W_LABEL_1[23] == '1');
static_assert(GM_SPAKE2_W_LABEL_0[24] == '\n' && GM_SPAKE2_W_LABEL_1[24] == '\n');
static_assert(sizeof GM_CONFIRM_CONTEXT_PREFIX == 17 && GM_CONFIRM_CONTEXT_PREFIX[15] == '\n');

namespace {

// The fixed blinding points of RFC 9382 for P-256, uncompressed.
constexpr uint8_t kM[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20,
};
constexpr uint8_t kN[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7,
};

constexpr char kConfirmationKeys[] = "ConfirmationKeys";

// Owns the curve parameters. The constructor only prepares an empty group, so load must succeed
// before g is used. Copying is deleted because two copies would free the same memory.
struct Group {
    mbedtls_ecp_group g;
    Group() { mbedtls_ecp_group_init(&g); }
    ~Group() { mbedtls_ecp_group_free(&g); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    bool load() { return mbedtls_ecp_group_load(&g, MBEDTLS_ECP_DP_SECP256R1) == 0; }
};

struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
};

struct Mpi {
    mbedtls_mpi m;
    Mpi() { mbedtls_mpi_init(&m); }
    ~Mpi() { mbedtls_mpi_free(&m); }  // zeroises the limbs
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

std::vector<uint8_t> gm_ecp_point_bytes(const mbedtls_ecp_group& grp, const mbedtls_ecp_point& pt) {
    uint8_t buf[65];
    size_t len = 0;
    if (mbedtls_ecp_point_write_binary(&grp, &pt, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, buf, sizeof buf) != 0 ||
        len != sizeof buf) {
        return {};
    }
    return {buf, buf + len};
}

// Each field follows its length in eight little-endian bytes, so a 65-byte share starts with 41 00
// 00 00 00 00 00 00. This keeps "ab","c" distinct from "a","bc".
void gm_spake2_append(std::vector<uint8_t>& tt, const void* data, size_t n) {
    const uint64_t len = n;
    for (int i = 0; i < 8; ++i) tt.push_back(uint8_t(len >> (8 * i)));
    const auto* p = static_cast<const uint8_t*>(data);
    tt.insert(tt.end(), p, p + n);
}

bool read_checked_point(const mbedtls_ecp_group& grp, const uint8_t* enc, size_t len, Point& out) {
    return mbedtls_ecp_point_read_binary(&grp, &out.p, enc, len) == 0 && mbedtls_ecp_check_pubkey(&grp, &out.p) == 0;
}

// mbedTLS 2.28 reads only uncompressed points, so recover y from
// y^2 = x^3 - 3x + b. p = 3 mod 4 makes the square root a single power.
bool decompress_point(const mbedtls_ecp_group& grp, const uint8_t enc[33], Point& out) {
    Mpi x, rhs, t, e, y, chk;
    const mbedtls_mpi* p = &grp.P;
    if (mbedtls_mpi_read_binary(&x.m, enc + 1, 32) != 0) return false;
    if (mbedtls_mpi_cmp_mpi(&x.m, p) >= 0) return false;
    // Builds rhs as (x^2 - 3) * x + b. The subtraction can go below zero; the final reduction
    // brings rhs back to 0..p-1.
    if (mbedtls_mpi_mul_mpi(&t.m, &x.m, &x.m) != 0 || mbedtls_mpi_mod_mpi(&t.m, &t.m, p) != 0 ||
        mbedtls_mpi_sub_int(&t.m, &t.m, 3) != 0 || mbedtls_mpi_mul_mpi(&rhs.m, &t.m, &x.m) != 0 ||
        mbedtls_mpi_add_mpi(&rhs.m, &rhs.m, &grp.B) != 0 || mbedtls_mpi_mod_mpi(&rhs.m, &rhs.m, p) != 0) {
        return false;
    }
    // The exponent is (p + 1) / 4. With p = 7 it is 2: rhs 2 gives y = 4, and 16 mod 7 is 2 again,
    // a true root. For rhs 3, y is 2 and its square 4 differs from 3, so the next test rejects it.
    if (mbedtls_mpi_add_int(&e.m, p, 1) != 0 || mbedtls_mpi_shift_r(&e.m, 2) != 0 ||
        mbedtls_mpi_exp_mod(&y.m, &rhs.m, &e.m, p, nullptr) != 0) {
        return false;
    }
    // Without a true root, x is not on the curve.
    if (mbedtls_mpi_mul_mpi(&chk.m, &y.m, &y.m) != 0 || mbedtls_mpi_mod_mpi(&chk.m, &chk.m, p) != 0 ||
        mbedtls_mpi_cmp_mpi(&chk.m, &rhs.m) != 0) {
        return false;
    }
    // Prefix 0x02 asks for the even root, 0x03 for the odd one. As p is odd, p - y has the other
    // parity: with p = 7, 4 becomes 3. For y = 0 there is no second root, and p - 0 would be out
    // of range.
    const int want_odd = enc[0] == 0x03;
    if (mbedtls_mpi_get_bit(&y.m, 0) != want_odd) {
        if (mbedtls_mpi_cmp_int(&y.m, 0) == 0) return false;
        if (mbedtls_mpi_sub_mpi(&y.m, p, &y.m) != 0) return false;
    }
    if (mbedtls_mpi_copy(&out.p.X, &x.m) != 0 || mbedtls_mpi_copy(&out.p.Y, &y.m) != 0 ||
        mbedtls_mpi_lset(&out.p.Z, 1) != 0) {
        return false;
    }
    return mbedtls_ecp_check_pubkey(&grp, &out.p) == 0;
}

bool read_peer_point(const mbedtls_ecp_group& grp, const std::vector<uint8_t>& share, Point& out) {
    if (share.size() == 65 && share[0] == 0x04) return read_checked_point(grp, share.data(), 65, out);
    if (share.size() == 33 && (share[0] == 0x02 || share[0] == 0x03)) return decompress_point(grp, share.data(), out);
    return false;
}

// R = m * P, blinded by our random source; m must lie in 1..n-1.
bool mul(mbedtls_ecp_group& grp, Point& r, const mbedtls_mpi& m, const mbedtls_ecp_point& pt) {
    // The range check refuses a zero scalar, so w = 0 cannot produce an unblinded share.
    return mbedtls_ecp_check_privkey(&grp, &m) == 0 &&
           mbedtls_ecp_mul(&grp, &r.p, &m, &pt, gm_rng_callback, nullptr) == 0;
}

// R = P + Q through the library's multiply-add with both factors 1.
bool add(mbedtls_ecp_group& grp, Point& r, const mbedtls_ecp_point& p, const mbedtls_ecp_point& q) {
    // The sum can be the point at infinity without an error, so callers must test for it.
    Mpi one;
    return mbedtls_mpi_lset(&one.m, 1) == 0 && mbedtls_ecp_muladd(&grp, &r.p, &one.m, &p, &one.m, &q) == 0;
}

const uint8_t* own_blind(char role) { return role == 'A' ? kM : role == 'B' ? kN : nullptr; }
const uint8_t* peer_blind(char role) { return role == 'A' ? kN : role == 'B' ? kM : nullptr; }

}  // namespace

// Two labelled hashes form one 64-byte number, reduced modulo the group order N. Reducing 512 bits
// instead of 256 leaves almost no bias in w.
std::vector<uint8_t> gm_spake2_derive_w(const std::string& pin) {
    std::string msg0 = GM_SPAKE2_W_LABEL_0 + pin;
    std::string msg1 = GM_SPAKE2_W_LABEL_1 + pin;
    uint8_t wide[64];
    gm_sha256_digest h0 = gm_sha256(msg0.data(), msg0.size());
    gm_sha256_digest h1 = gm_sha256(msg1.data(), msg1.size());
    std::memcpy(wide, h0.data(), 32);
    std::memcpy(wide + 32, h1.data(), 32);

    Group grp;
    Mpi v, r;
    std::vector<uint8_t> w(32);
    if (!grp.load() || mbedtls_mpi_read_binary(&v.m, wide, sizeof wide) != 0 ||
        mbedtls_mpi_mod_mpi(&r.m, &v.m, &grp.g.N) != 0 || mbedtls_mpi_write_binary(&r.m, w.data(), w.size()) != 0) {
        return {};
    }
    return w;
}

void gm_spake2_start(Spake2& ctx, char role, const std::string& id_a, const std::string& id_b,
                     const std::vector<uint8_t>& w, const std::vector<uint8_t>& x) {
    ctx.role = role;
    ctx.id_a = id_a;
    ctx.id_b = id_b;
    ctx.w = w;
    ctx.x = x;
    // Cleared before anything can fail, so a failed restart cannot leave an old share or old keys
    // behind.
    ctx.share.clear();
    ctx.tt.clear();
    ctx.kc_a.clear();
    ctx.kc_b.clear();

    Group grp;
    if (!grp.load()) return;

    Mpi xs;
    if (x.empty()) {
        std::vector<uint8_t> drawn(32);
        if (mbedtls_ecp_gen_privkey(&grp.g, &xs.m, gm_rng_callback, nullptr) != 0 ||
            mbedtls_mpi_write_binary(&xs.m, drawn.data(), drawn.size()) != 0) {
            return;
        }
        ctx.x = std::move(drawn);
    } else if (mbedtls_mpi_read_binary(&xs.m, x.data(), x.size()) != 0) {
        return;
    }
    if (w.size() != 32) return;

    const uint8_t* blind_enc = own_blind(role);
    Point blind;
    if (!blind_enc || !read_checked_point(grp.g, blind_enc, 65, blind)) return;

    Mpi ws;
    Point xg, wb, s;
    if (mbedtls_mpi_read_binary(&ws.m, w.data(), w.size()) != 0 || !mul(grp.g, xg, xs.m, grp.g.G) ||
        !mul(grp.g, wb, ws.m, blind.p) || !add(grp.g, s, xg.p, wb.p)) {
        return;
    }
    // At infinity the encoding is a single byte and the share stays empty.
    ctx.share = gm_ecp_point_bytes(grp.g, s.p);
}

bool gm_spake2_finish(Spake2& ctx, const std::vector<uint8_t>& peer_share, const std::string& confirm_context) {
    if (ctx.share.empty()) return false;

    Group grp;
    Mpi xs, ws, nw;
    if (!grp.load() || mbedtls_mpi_read_binary(&xs.m, ctx.x.data(), ctx.x.size()) != 0 ||
        mbedtls_mpi_read_binary(&ws.m, ctx.w.data(), ctx.w.size()) != 0 ||
        mbedtls_mpi_sub_mpi(&nw.m, &grp.g.N, &ws.m) != 0) {
        return false;
    }

    Point peer, blind, u, v, k;
    if (!read_peer_point(grp.g, peer_share, peer)) return false;
    const uint8_t* blind_enc = peer_blind(ctx.role);
    if (!blind_enc || !read_checked_point(grp.g, blind_enc, 65, blind)) return false;
    if (!mul(grp.g, u, nw.m, blind.p) || !add(grp.g, v, peer.p, u.p)) return false;
    if (mbedtls_ecp_is_zero(&v.p)) return false;
    if (!mul(grp.g, k, xs.m, v.p) || mbedtls_ecp_is_zero(&k.p)) return false;
    std::vector<uint8_t> kb = gm_ecp_point_bytes(grp.g, k.p);
    if (kb.empty()) return false;

    const std::vector<uint8_t>& pa = ctx.role == 'A' ? ctx.share : peer_share;
    const std::vector<uint8_t>& pb = ctx.role == 'A' ? peer_share : ctx.share;
    std::vector<uint8_t> tt;
    tt.reserve(6 * 8 + ctx.id_a.size() + ctx.id_b.size() + pa.size() + pb.size() + kb.size() + ctx.w.size());
    gm_spake2_append(tt, ctx.id_a.data(), ctx.id_a.size());
    gm_spake2_append(tt, ctx.id_b.data(), ctx.id_b.size());
    gm_spake2_append(tt, pa.data(), pa.size());
    gm_spake2_append(tt, pb.data(), pb.size());
    gm_spake2_append(tt, kb.data(), kb.size());
    gm_spake2_append(tt, ctx.w.data(), ctx.w.size());

    // The first half of the hash is the session key Ke, which nothing here uses.
    gm_sha256_digest h = gm_sha256(tt.data(), tt.size());
    std::vector<uint8_t> ka(h.begin() + 16, h.end());
    std::vector<uint8_t> okm = gm_hkdf_sha256(ka, kConfirmationKeys + confirm_context, 32);

    ctx.tt = std::move(tt);
    ctx.kc_a.assign(okm.begin(), okm.begin() + 16);
    ctx.kc_b.assign(okm.begin() + 16, okm.end());
    return true;
}

std::vector<uint8_t> gm_spake2_confirm_mac(const Spake2& ctx) {
    // Each role uses its own key here and check_mac takes the other one, so a side's own MAC sent
    // back to it does not match.
    const std::vector<uint8_t>& key = ctx.role == 'A' ? ctx.kc_a : ctx.kc_b;
    if (key.empty()) return {};
    gm_sha256_digest mac = gm_hmac_sha256(key.data(), key.size(), ctx.tt.data(), ctx.tt.size());
    return {mac.begin(), mac.end()};
}

bool gm_spake2_check_mac(const Spake2& ctx, const std::vector<uint8_t>& mac) {
    const std::vector<uint8_t>& key = ctx.role == 'A' ? ctx.kc_b : ctx.kc_a;
    if (key.empty() || mac.size() != 32) return false;
    gm_sha256_digest expected = gm_hmac_sha256(key.data(), key.size(), ctx.tt.data(), ctx.tt.size());
    // Look at every byte so that timing says nothing about where a forgery went wrong.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < 32; ++i) diff = uint8_t(diff | (expected[i] ^ mac[i]));
    return diff == 0;
}

// Both ends must pass identical bytes, offer first. Offer "a" and answer "b" give the 16 prefix
// bytes, then a, a newline and b: 19 bytes.
std::string gm_inet_confirm_context(const char* offer, size_t offer_len, const std::string& answer) {
    std::string out = GM_CONFIRM_CONTEXT_PREFIX;
    out.reserve(out.size() + offer_len + 1 + answer.size());
    out.append(offer, offer_len);
    out.push_back('\n');
    out += answer;
    return out;
}
