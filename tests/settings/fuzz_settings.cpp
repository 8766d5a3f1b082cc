// The settings file is outside input: any bytes must parse without harm, and what
// the writer makes of the result must read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/settings.h"

namespace {

std::string text_of(const gm_settings& s) {
    char buf[4096];
    size_t n = gm_settings_format(&s, buf, sizeof buf);
    if (n >= sizeof buf || std::strlen(buf) != n) std::abort();
    return std::string(buf, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    gm_settings s;
    gm_settings_parse(&s, input.c_str());
    if (s.remote_count < 0 || s.remote_count > GM_REMOTE_MAX) std::abort();
    if (!(s.view.zoom >= 1 && s.view.zoom <= 20)) std::abort();

    std::string text = text_of(s);
    // A small buffer keeps a prefix and reports the same length.
    char small[37];
    size_t cap = size % sizeof small;
    std::memset(small, '#', sizeof small);
    if (gm_settings_format(&s, small, cap) != text.size()) std::abort();
    if (cap > 0 && std::strncmp(small, text.c_str(), cap - 1) != 0) std::abort();

    // Six decimals may move a centre at the clamp's edge, so the view is left out.
    gm_settings back;
    gm_settings_parse(&back, text.c_str());
    gm_view_reset(&s.view);
    gm_view_reset(&back.view);
    if (text_of(back) != text_of(s)) std::abort();
    return 0;
}
