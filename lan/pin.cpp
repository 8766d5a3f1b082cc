#include "lan/pin.h"

#include <cstring>

#include "common/text.h"

void gm_pin_generate(char out[7], gm_random_fn random, void* user) {
    for (int i = 0; i < 6; ++i) out[i] = static_cast<char>('0' + random(user) % 10u);
    out[6] = '\0';
}

namespace {
bool is_free(const gm_pin_guard_entry& e) { return e.failures == 0 && e.locked_until == 0; }
bool is_locked(const gm_pin_guard_entry& e, int64_t now_ms) { return e.locked_until != 0 && now_ms < e.locked_until; }

void count_global_failure(gm_pin_guard* guard, int64_t now_ms) {
    if (guard->window_failures == 0) guard->window_start = now_ms;
    ++guard->window_failures;
}

bool is_proven(const gm_pin_guard* guard, uint32_t ipv4) {
    for (uint32_t i = 0; i < guard->proven_count; ++i)
        if (guard->proven[i] == ipv4) return true;
    return false;
}

void remember_proven(gm_pin_guard* guard, uint32_t ipv4) {
    if (is_proven(guard, ipv4)) return;
    guard->proven[guard->proven_next] = ipv4;
    guard->proven_next = (guard->proven_next + 1) % GM_PIN_PROVEN_MAX;
    if (guard->proven_count < GM_PIN_PROVEN_MAX) ++guard->proven_count;
}

int granted(gm_pin_guard* guard, uint32_t ipv4) {
    remember_proven(guard, ipv4);
    return GM_PIN_OK;
}
}  // namespace

int gm_pin_equal(const char* given, const char* expected) {
    if (!gm_pin_valid(given) || !gm_pin_valid(expected)) return 0;
    // Every pair is looked at, so the time taken says nothing about where they differ.
    volatile unsigned diff = 0;
    for (int i = 0; i < 6; ++i)
        diff = diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]));
    return diff == 0 ? 1 : 0;
}

void gm_pin_guard_clear(gm_pin_guard* guard) { std::memset(guard, 0, sizeof *guard); }

int gm_pin_guard_check(gm_pin_guard* guard, uint32_t ipv4, const char* given, const char* expected, int64_t now_ms) {
    if (guard->window_failures != 0 && now_ms - guard->window_start >= GM_PIN_LOCK_MS) guard->window_failures = 0;
    const bool proven = is_proven(guard, ipv4);
    if (guard->window_failures >= GM_PIN_GLOBAL_FAILURES && !proven) return GM_PIN_LOCKED;
    const bool right = gm_pin_equal(given, expected) == 1;
    gm_pin_guard_entry* found = nullptr;
    for (auto& e : guard->entries) {
        if (!is_free(e) && e.ipv4 == ipv4) {
            found = &e;
            break;
        }
    }
    if (found) {
        if (found->locked_until != 0) {
            if (now_ms < found->locked_until) return GM_PIN_LOCKED;
            found->failures = 0;
            found->locked_until = 0;
        }
        if (right) {
            *found = gm_pin_guard_entry{};
            return granted(guard, ipv4);
        }
        const uint32_t count = found->failures + 1;
        found->last_failure = now_ms;
        count_global_failure(guard, now_ms);
        if (count >= GM_PIN_FAILURES_TO_LOCK) {
            found->failures = 0;
            found->locked_until = now_ms + GM_PIN_LOCK_MS;
        } else {
            found->failures = count;
        }
        return GM_PIN_WRONG;
    }
    // The first free entry, else the one failed longest ago that holds no running
    // lock. Giving up a lock would let addresses taking turns lift each other's.
    gm_pin_guard_entry* use = nullptr;
    for (auto& e : guard->entries) {
        if (is_free(e)) {
            use = &e;
            break;
        }
    }
    if (!use) {
        for (auto& e : guard->entries)
            if (!is_locked(e, now_ms) && (!use || e.last_failure < use->last_failure)) use = &e;
    }
    // Every entry locked (the global limit keeps this out of reach): a new address
    // is refused whatever it sent, so that the answer says nothing about its PIN.
    if (!use) return GM_PIN_LOCKED;
    if (right) return granted(guard, ipv4);
    count_global_failure(guard, now_ms);
    use->ipv4 = ipv4;
    use->failures = 1;
    use->locked_until = 0;
    use->last_failure = now_ms;
    return GM_PIN_WRONG;
}
