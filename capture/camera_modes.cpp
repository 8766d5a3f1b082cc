/*
 * Picks the index of a camera's best offered mode in one pass: modes outside the size limit are
 * skipped, and each remaining one replaces the current best only when it compares strictly better,
 * so the earlier of two equal modes stays.
 */
#include "capture/camera_modes.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
// Real-time modes come before size, so a large but jerky mode loses to a fluent one.
constexpr double kFluentFps = 24.9;

bool takes_part(const gm_cam_mode& m) {
    return m.width >= 1 && m.width <= kMaxWidth && m.height >= 1 && m.height <= kMaxHeight;
}

// Compares fluency, then pixel count, then rate, then format rank. 1280x720 at 30 beats 1920x1080
// at 5, since only 30 reaches the fluent limit; at 30 each, 1920x1080 wins with 2073600 pixels
// against 921600.
bool better(const gm_cam_mode& a, const gm_cam_mode& b) {
    const double fa = gm_cam_mode_fps(a), fb = gm_cam_mode_fps(b);
    const bool fluent_a = fa >= kFluentFps, fluent_b = fb >= kFluentFps;
    if (fluent_a != fluent_b) return fluent_a;
    const int64_t pa = static_cast<int64_t>(a.width) * a.height;
    const int64_t pb = static_cast<int64_t>(b.width) * b.height;
    if (pa != pb) return pa > pb;
    if (fa != fb) return fa > fb;
    return gm_cam_mode_rank(a) < gm_cam_mode_rank(b);
}

}  // namespace

double gm_cam_mode_fps(const gm_cam_mode& m) {
    if (m.fps_d == 0) return 0.0;
    return static_cast<double>(m.fps_n) / m.fps_d;
}

int gm_cam_mode_rank(const gm_cam_mode& m) {
    if (std::strcmp(m.format, "NV12") == 0) return 0;
    if (std::strcmp(m.format, "YUY2") == 0 || std::strcmp(m.format, "BGRx") == 0) return 1;
    if (std::strcmp(m.format, "image/jpeg") == 0) return 2;
    return 3;
}

int gm_cam_choose_mode(const gm_cam_mode* modes, int count) {
    int best = -1;
    for (int i = 0; i < count; ++i) {
        if (!takes_part(modes[i])) continue;
        if (best < 0 || better(modes[i], modes[best])) best = i;
    }
    return best;
}
