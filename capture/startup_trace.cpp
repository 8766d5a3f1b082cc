#include "capture/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"

namespace {
const bool g_enabled = std::getenv("GM_TRACE_STARTUP") != nullptr;
std::mutex g_lock;
std::vector<std::string> g_seen;
}  // namespace

void gm_trace_once(const char* name) {
    if (!g_enabled || !name) return;
    const int64_t now = gm_mono_ns();
    std::lock_guard<std::mutex> lk(g_lock);
    for (const auto& s : g_seen)
        if (s == name) return;
    g_seen.emplace_back(name);
    std::fprintf(stderr, "gm-trace %lld %s\n", static_cast<long long>(now), name);
}
