// Test-only: legal JPEG files of a flat mid-grey as a hostile sender makes them, written
// marker by marker without an encoder. A block holding nothing but a DC of 0 costs a bit
// or two, and a whole run of empty blocks one end-of-band run, so a file of a few hundred
// kilobytes describes a picture of any size up to 65535 a side:
//   baseline     SOF0, one scan: 2 bits a block (8192x8192 in 256 KiB)
//   progressive  SOF2, a DC scan and AC scans up to `scans` in all (at most 883): every
//                scan passes over every block, which is what makes such a file slow
//   repeated     SOF0 with its one scan given `scans` times
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gmtest {

enum class JpegKind { baseline, progressive, repeated };

namespace hostile_detail {

// Bits most significant first; a 0xFF byte is followed by a stuffed 0x00, and the last
// byte is padded with 1 bits, as entropy-coded data must be.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t bits, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> i) & 1));
            if (++count_ == 8) flush_byte();
        }
    }
    void finish() {
        while (count_ != 0) put(1, 1);
    }

private:
    void flush_byte() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0x00);
        acc_ = 0;
        count_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
    int count_ = 0;
};

inline void marker(std::vector<uint8_t>& o, uint8_t m, const std::vector<uint8_t>& body) {
    o.push_back(0xFF);
    o.push_back(m);
    const size_t n = body.size() + 2;
    o.push_back(static_cast<uint8_t>(n >> 8));
    o.push_back(static_cast<uint8_t>(n));
    o.insert(o.end(), body.begin(), body.end());
}

inline void scan_header(std::vector<uint8_t>& o, int ss, int se, int ah, int al) {
    marker(o, 0xDA,
           {1, 1, 0x00, static_cast<uint8_t>(ss), static_cast<uint8_t>(se), static_cast<uint8_t>(ah << 4 | al)});
}

// The AC table of the progressive scans: EOB0 to EOB14 (runs of 2^n to 2^(n+1)-1 empty
// blocks, n extra bits), each a 4-bit code 0000 to 1110 in that order.
inline void eob_runs(BitWriter& bw, uint64_t blocks) {
    while (blocks > 0) {
        const uint64_t run = blocks < 32767 ? blocks : 32767;
        int n = 0;
        while ((run >> (n + 1)) != 0) ++n;
        bw.put(static_cast<uint32_t>(n), 4);
        bw.put(static_cast<uint32_t>(run - (uint64_t{1} << n)), n);
        blocks -= run;
    }
}

}  // namespace hostile_detail

inline std::vector<uint8_t> flat_jpeg(int w, int h, JpegKind kind, int scans = 1) {
    using namespace hostile_detail;
    std::vector<uint8_t> o = {0xFF, 0xD8};
    std::vector<uint8_t> dqt(65, 1);
    dqt[0] = 0;  // 8-bit table 0, every step 1
    marker(o, 0xDB, dqt);
    const bool progressive = kind == JpegKind::progressive;
    marker(o, progressive ? 0xC2 : 0xC0,
           {8, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
            static_cast<uint8_t>(w), 1, 1, 0x11, 0});
    // DC table 0: the one category 0, code "0".
    std::vector<uint8_t> dc(17, 0);
    dc[1] = 1;
    dc.push_back(0x00);
    marker(o, 0xC4, dc);
    // AC table 0: baseline needs only EOB, code "0"; progressive the EOB runs, 4 bits each.
    std::vector<uint8_t> ac(17, 0);
    ac[0] = 0x10;
    if (progressive) {
        ac[4] = 15;
        for (int n = 0; n <= 14; ++n) ac.push_back(static_cast<uint8_t>(n << 4));
    } else {
        ac[1] = 1;
        ac.push_back(0x00);
    }
    marker(o, 0xC4, ac);

    const uint64_t blocks = static_cast<uint64_t>((w + 7) / 8) * static_cast<uint64_t>((h + 7) / 8);
    if (!progressive) {
        for (int s = 0; s < (kind == JpegKind::repeated ? scans : 1); ++s) {
            scan_header(o, 0, 63, 0, 0);
            BitWriter bw(o);
            for (uint64_t b = 0; b < blocks; ++b) bw.put(0, 2);  // DC category 0, then EOB
            bw.finish();
        }
    } else {
        scan_header(o, 0, 0, 0, 0);
        {
            BitWriter bw(o);
            for (uint64_t b = 0; b < blocks; ++b) bw.put(0, 1);
            bw.finish();
        }
        // The AC scans share out over the 63 coefficients: each coefficient's first scan at
        // point transform L-1, then its refinements down to 0.
        const int ac_scans = scans - 1 < 0 ? 0 : scans - 1;
        for (int k = 1; k <= 63; ++k) {
            const int chain = ac_scans / 63 + (k <= ac_scans % 63 ? 1 : 0);
            for (int i = 0; i < chain; ++i) {
                const int al = chain - 1 - i;
                scan_header(o, k, k, i == 0 ? 0 : al + 1, al);
                BitWriter bw(o);
                eob_runs(bw, blocks);
                bw.finish();
            }
        }
    }
    o.push_back(0xFF);
    o.push_back(0xD9);
    return o;
}

}  // namespace gmtest
