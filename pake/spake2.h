// SPAKE2 over P-256 with the PIN as password, and the key confirmation that ties
// the exchange to the two session descriptions of the peer connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pake/hex.h"
#include "pake/random.h"

// Domain labels for deriving w from a PIN and the prefix of every confirmation
// context. Every copy of the program must use these exact bytes: changing one
// breaks every exchange with older copies.
inline constexpr char GM_SPAKE2_W_LABEL_0[] = "Glimmora SPAKE2 w part 0\n";
inline constexpr char GM_SPAKE2_W_LABEL_1[] = "Glimmora SPAKE2 w part 1\n";
inline constexpr char GM_CONFIRM_CONTEXT_PREFIX[] = "Glimmora SDP v1\n";

// One key exchange. Created empty, filled by start and finish; byte strings hold
// identities and contexts, byte vectors hold scalars, points and keys.
struct Spake2 {
    char role = 0;  // 'A' viewer, 'B' host
    std::string id_a;
    std::string id_b;
    std::vector<uint8_t> w;      // password scalar, 32 bytes big-endian
    std::vector<uint8_t> x;      // own secret scalar, 32 bytes big-endian
    std::vector<uint8_t> share;  // own share, 65-byte point; empty until a good start
    std::vector<uint8_t> tt;     // transcript; empty until a good finish
    std::vector<uint8_t> kc_a;   // confirmation keys, 16 bytes each; empty until a good finish
    std::vector<uint8_t> kc_b;
};

// w from a PIN (not validated here); empty on failure.
std::vector<uint8_t> gm_spake2_derive_w(const std::string& pin);

// Fills a fresh context. An empty x draws a random scalar. On any failure
// share stays empty and every later operation on the context fails.
void gm_spake2_start(Spake2& ctx, char role, const std::string& id_a, const std::string& id_b,
                     const std::vector<uint8_t>& w, const std::vector<uint8_t>& x);

// Derives the transcript and confirmation keys from the peer's share as received
// (65-byte uncompressed or 33-byte compressed). False leaves the context as it was.
bool gm_spake2_finish(Spake2& ctx, const std::vector<uint8_t>& peer_share, const std::string& confirm_context);

// Own 32-byte confirmation MAC; empty before a good finish.
std::vector<uint8_t> gm_spake2_confirm_mac(const Spake2& ctx);
// Constant-time check of the peer's MAC.
bool gm_spake2_check_mac(const Spake2& ctx, const std::vector<uint8_t>& mac);

// Prefix, offer, a newline, answer: the exact texts that travelled.
std::string gm_inet_confirm_context(const char* offer, size_t offer_len, const std::string& answer);
