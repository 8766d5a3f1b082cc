// Arbitrary bytes as the peer's share: finish must reject or derive keys, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pake/spake2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Spake2 started = [] {
        Spake2 s;
        std::vector<uint8_t> x(32, 0x11);
        gm_spake2_start(s, 'A', "viewer", "123456789", gm_spake2_derive_w("123456"), x);
        return s;
    }();
    if (started.share.empty()) std::abort();

    std::vector<uint8_t> raw(data, data + size);
    // Random bytes almost never form an uncompressed point; as an x coordinate
    // about half of them are on the curve, which reaches the key derivation too.
    std::vector<uint8_t> as_x(33, 0);
    as_x[0] = uint8_t(0x02 | (size ? data[0] & 1 : 0));
    for (size_t i = 1; i < size && i < 33; ++i) as_x[i] = data[i];

    for (const std::vector<uint8_t>* share : {&raw, &as_x}) {
        Spake2 ctx = started;
        bool ok = gm_spake2_finish(ctx, *share, "context");
        std::vector<uint8_t> mac = gm_spake2_confirm_mac(ctx);
        if (ok != (mac.size() == 32)) std::abort();
        if (ok && ctx.tt.size() != 6 * 8 + 6 + 9 + 65 + share->size() + 65 + 32) std::abort();
        if (!ok && (!ctx.tt.empty() || !ctx.kc_a.empty())) std::abort();
    }
    // The peer's bytes also reach the hex reader as text on the wire.
    (void)gm_hex_decode(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
