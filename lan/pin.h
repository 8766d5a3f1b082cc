#pragma once
// Sharing PIN: six ASCII digits. Generation from a caller's random source, a
// constant-time comparison, and the per-address wrong-PIN lock-out table.
// No allocation, no clock and no lock of its own: the HTTP server passes the
// time and holds its lock around every table call.
#include <cstdint>

#include "common/random.h"

void gm_pin_generate(char out[7], gm_random_fn random, void* user);

// 1 when both are six-digit PINs and equal; the digits are compared without
// stopping at the first difference.
int gm_pin_equal(const char* given, const char* expected);

struct gm_pin_guard_entry {
    uint32_t ipv4;         // network byte order, compared whole
    uint32_t failures;     // wrong PINs in a row
    int64_t locked_until;  // ms; 0 = no lock recorded
    int64_t last_failure;  // ms of the latest wrong PIN; 0 after a reset
};

constexpr int GM_PIN_GUARD_ENTRIES = 32;
constexpr int GM_PIN_FAILURES_TO_LOCK = 5;
constexpr int64_t GM_PIN_LOCK_MS = 60000;
// Wrong PINs from all addresses together within one GM_PIN_LOCK_MS window; after
// that every PIN check is refused until the window ends, except from an address
// that gave the right PIN since the table was last cleared. Many addresses taking
// turns thus cannot guess faster than this, whatever the table holds, and cannot
// keep out the viewers who already watch.
constexpr uint32_t GM_PIN_GLOBAL_FAILURES = 30;
constexpr int GM_PIN_PROVEN_MAX = 8;

struct gm_pin_guard {
    gm_pin_guard_entry entries[GM_PIN_GUARD_ENTRIES];
    int64_t window_start;      // ms of the first wrong PIN of the current window
    uint32_t window_failures;  // wrong PINs since window_start; 0 = no window open
    // Addresses that gave the right PIN, the newest replacing the oldest when full.
    uint32_t proven[GM_PIN_PROVEN_MAX];
    uint32_t proven_count;
    uint32_t proven_next;
};

enum { GM_PIN_OK = 0, GM_PIN_WRONG = 1, GM_PIN_LOCKED = 2 };

void gm_pin_guard_clear(gm_pin_guard* guard);
// GM_PIN_OK, GM_PIN_WRONG or GM_PIN_LOCKED (the PIN is not looked at then).
// Locked: the address itself, every address not proven once the window's wrong
// PINs are used up, or a new address not proven while every entry holds a running
// lock. A new address's wrong PIN never takes the place of a running lock.
int gm_pin_guard_check(gm_pin_guard* guard, uint32_t ipv4, const char* given, const char* expected, int64_t now_ms);
