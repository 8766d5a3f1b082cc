#include "settings/settings.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace {

// A well-formed remote value needs at most 9 + 1 + 6 + 1 + 63 = 80 bytes, which fits under this
// cap.
constexpr size_t kRemoteValueMax = 127;
constexpr size_t kDoubleMax = 63;
constexpr size_t kIntMax = 31;

bool key_is(const char* key, size_t key_len, const char* name) {
    return key_len == std::strlen(name) && std::memcmp(key, name, key_len) == 0;
}

bool parse_flag(const char* v, size_t len, int* out) {
    int n = 0;
    if (!gm_settings_parse_int(v, len, &n) || (n != 0 && n != 1)) return false;
    *out = n;
    return true;
}

void apply_remote(gm_settings* s, const char* v, size_t len) {
    if (len > kRemoteValueMax || s->remote_count >= GM_REMOTE_MAX) return;
    const char* end = v + len;
    const char* bar1 = static_cast<const char*>(std::memchr(v, '|', len));
    if (!bar1) return;
    const char* bar2 = static_cast<const char*>(std::memchr(bar1 + 1, '|', static_cast<size_t>(end - bar1 - 1)));
    if (!bar2) return;

    size_t id_len = static_cast<size_t>(bar1 - v);
    if (id_len != 9) return;
    char id_text[10];
    std::memcpy(id_text, v, 9);
    id_text[9] = '\0';
    char id[10];
    if (!gm_inet_parse_id(id_text, id)) return;
    if (gm_settings_find_remote(s, id)) return;

    const char* pin = bar1 + 1;
    size_t pin_len = static_cast<size_t>(bar2 - pin);
    if (pin_len != 0 && !gm_pin_valid_n(pin, pin_len)) return;

    gm_remote* r = &s->remote[s->remote_count];
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->id, id, sizeof r->id);
    std::memcpy(r->pin, pin, pin_len);
    const char* name = bar2 + 1;
    gm_utf8_copy_n(r->name, sizeof r->name, name, static_cast<size_t>(end - name));
    ++s->remote_count;
}

// Window keys are held aside: the rectangle counts only when all four are valid.
struct window_read {
    int value[4];
    bool seen[4];
};

void apply_line(gm_settings* s, window_read* win, const char* key, size_t key_len, const char* v, size_t len) {
    static const char* const window_keys[4] = {"window_x", "window_y", "window_w", "window_h"};
    int n = 0;
    double d = 0;

    if (key_is(key, key_len, "camera_id")) {
        gm_utf8_copy_n(s->camera_id, sizeof s->camera_id, v, len);
    } else if (key_is(key, key_len, "camera_name")) {
        gm_utf8_copy_n(s->camera_name, sizeof s->camera_name, v, len);
    } else if (key_is(key, key_len, "zoom")) {
        if (gm_settings_parse_double(v, len, &d)) s->view.zoom = d;
    } else if (key_is(key, key_len, "center_x")) {
        if (gm_settings_parse_double(v, len, &d)) s->view.center_x = d;
    } else if (key_is(key, key_len, "center_y")) {
        if (gm_settings_parse_double(v, len, &d)) s->view.center_y = d;
    } else if (key_is(key, key_len, "on_top")) {
        parse_flag(v, len, &s->on_top);
    } else if (key_is(key, key_len, "share")) {
        parse_flag(v, len, &s->share);
    } else if (key_is(key, key_len, "inet")) {
        parse_flag(v, len, &s->inet);
    } else if (key_is(key, key_len, "bar_side")) {
        if (len == 4 && std::memcmp(v, "left", 4) == 0) s->bar_side = 0;
        if (len == 5 && std::memcmp(v, "right", 5) == 0) s->bar_side = 1;
    } else if (key_is(key, key_len, "share_pin")) {
        if (gm_pin_valid_n(v, len)) gm_utf8_copy_n(s->share_pin, sizeof s->share_pin, v, len);
    } else if (key_is(key, key_len, "net_pin")) {
        if (gm_pin_valid_n(v, len)) gm_utf8_copy_n(s->net_pin, sizeof s->net_pin, v, len);
    } else if (key_is(key, key_len, "inet_id")) {
        if (len != 9) return;
        char text[10];
        std::memcpy(text, v, 9);
        text[9] = '\0';
        gm_inet_parse_id(text, s->inet_id);  // an invalid ID empties the field
    } else if (key_is(key, key_len, "inet_secret")) {
        if (len != 64) return;
        std::memcpy(s->inet_secret, v, 64);
        s->inet_secret[64] = '\0';
        if (!gm_inet_secret_valid(s->inet_secret)) s->inet_secret[0] = '\0';
    } else if (key_is(key, key_len, "inet_server")) {
        gm_utf8_copy_n(s->inet_server, sizeof s->inet_server, v, len);
    } else if (key_is(key, key_len, "remote")) {
        apply_remote(s, v, len);
    } else {
        for (int i = 0; i < 4; ++i) {
            if (key_is(key, key_len, window_keys[i])) {
                if (gm_settings_parse_int(v, len, &n)) {
                    win->value[i] = n;
                    win->seen[i] = true;
                }
                return;
            }
        }
    }
}

// Appends one byte by the bounded-output rule.
void put_byte(gm_text_writer* w, char c) {
    if (w->len + 1 < w->cap) w->buf[w->len] = c;
    ++w->len;
}

void put_bytes(gm_text_writer* w, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) put_byte(w, p[i]);
}

void put_str(gm_text_writer* w, const char* p) { put_bytes(w, p, std::strlen(p)); }

// Text fields are read only up to their array's end, even if a caller forgot the NUL.
void put_text(gm_text_writer* w, const char* p, size_t field_size) {
    size_t n = strnlen(p, field_size);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '\r' && p[i] != '\n') put_byte(w, p[i]);
    }
}

void put_field_line(gm_text_writer* w, const char* key, const char* value, size_t field_size) {
    put_str(w, key);
    put_byte(w, '=');
    put_text(w, value, field_size);
    put_byte(w, '\n');
}

// An optional line is left out when none of its value would be written: an empty
// line would read back as unset and be left out the next time, so the text changed.
void put_optional_line(gm_text_writer* w, const char* key, const char* value, size_t field_size) {
    const size_t n = strnlen(value, field_size);
    for (size_t i = 0; i < n; ++i) {
        if (value[i] != '\r' && value[i] != '\n') {
            put_field_line(w, key, value, field_size);
            return;
        }
    }
}

// The classic "C" locale, so numbers never take the user's decimal comma. glibc
// hands back its built-in object for "C", so nothing is allocated.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Puts this thread on the C locale for one printf, whatever the process uses.
class CLocaleScope {
public:
    CLocaleScope() : c_(c_locale()), old_(c_ ? uselocale(c_) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (c_) uselocale(old_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t c_;
    locale_t old_;
};

void put_number(gm_text_writer* w, const char* key, const char* num) {
    put_str(w, key);
    put_byte(w, '=');
    put_str(w, num);
    put_byte(w, '\n');
}

void put_double_line(gm_text_writer* w, const char* key, double d) {
    char num[400];  // "%.6f" of the largest double needs 317 bytes
    {
        CLocaleScope c;
        std::snprintf(num, sizeof num, "%.6f", d);
    }
    put_number(w, key, num);
}

void put_int_line(gm_text_writer* w, const char* key, int i) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", i);
    put_number(w, key, num);
}

}  // namespace

void gm_settings_defaults(gm_settings* s) {
    std::memset(s, 0, sizeof *s);
    gm_view_reset(&s->view);
    s->on_top = 1;
}

int gm_settings_parse_double(const char* bytes, size_t len, double* out) {
    if (len < 1 || len > kDoubleMax) return 0;
    char scratch[kDoubleMax + 1];
    std::memcpy(scratch, bytes, len);
    scratch[len] = '\0';
    locale_t c = c_locale();
    if (!c) return 0;
    char* end = nullptr;
    double d = strtod_l(scratch, &end, c);
    // Underflow also sets ERANGE but small numbers are fine; overflow shows as infinity.
    if (end != scratch + len || !std::isfinite(d)) return 0;
    *out = d;
    return 1;
}

int gm_settings_parse_int(const char* bytes, size_t len, int* out) {
    if (len < 1 || len > kIntMax) return 0;
    char scratch[kIntMax + 1];
    std::memcpy(scratch, bytes, len);
    scratch[len] = '\0';
    locale_t c = c_locale();
    if (!c) return 0;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll_l(scratch, &end, 10, c);
    if (end != scratch + len || errno == ERANGE) return 0;
    if (v < INT_MIN || v > INT_MAX) return 0;
    *out = static_cast<int>(v);
    return 1;
}

void gm_settings_parse(gm_settings* s, const char* text) {
    gm_settings_defaults(s);
    if (!text) {
        gm_view_clamp(&s->view);
        return;
    }
    window_read win = {};
    const char* p = text;
    while (*p) {
        const char* nl = std::strchr(p, '\n');
        const char* end = nl ? nl : p + std::strlen(p);
        const char* next = nl ? nl + 1 : end;
        if (end > p && end[-1] == '\r') --end;
        size_t line_len = static_cast<size_t>(end - p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', line_len));
        if (eq && eq > p) {
            const char* v = eq + 1;
            apply_line(s, &win, p, static_cast<size_t>(eq - p), v, static_cast<size_t>(end - v));
        }
        p = next;
    }
    gm_view_clamp(&s->view);
    if (win.seen[0] && win.seen[1] && win.seen[2] && win.seen[3] && win.value[2] > 0 && win.value[3] > 0) {
        s->window_x = win.value[0];
        s->window_y = win.value[1];
        s->window_w = win.value[2];
        s->window_h = win.value[3];
        s->window_valid = 1;
    }
}

void gm_settings_put_line(gm_text_writer* w, const char* key, const char* value) {
    put_str(w, key);
    for (const char* v = value; *v; ++v) {
        if (*v != '\r' && *v != '\n') put_byte(w, *v);
    }
    put_byte(w, '\n');
}

size_t gm_settings_format(const gm_settings* s, char* buf, size_t cap) {
    gm_text_writer w{buf, cap, 0};
    put_str(&w, "version=1\n");
    put_field_line(&w, "camera_id", s->camera_id, sizeof s->camera_id);
    put_field_line(&w, "camera_name", s->camera_name, sizeof s->camera_name);
    put_double_line(&w, "zoom", s->view.zoom);
    put_double_line(&w, "center_x", s->view.center_x);
    put_double_line(&w, "center_y", s->view.center_y);
    if (s->window_valid) {
        put_int_line(&w, "window_x", s->window_x);
        put_int_line(&w, "window_y", s->window_y);
        put_int_line(&w, "window_w", s->window_w);
        put_int_line(&w, "window_h", s->window_h);
    }
    put_str(&w, s->on_top ? "on_top=1\n" : "on_top=0\n");
    put_str(&w, s->bar_side ? "bar_side=right\n" : "bar_side=left\n");
    put_str(&w, s->share ? "share=1\n" : "share=0\n");
    put_optional_line(&w, "share_pin", s->share_pin, sizeof s->share_pin);
    put_optional_line(&w, "net_pin", s->net_pin, sizeof s->net_pin);
    if (s->inet) put_str(&w, "inet=1\n");
    if (s->inet_id[0] && s->inet_secret[0]) {
        put_field_line(&w, "inet_id", s->inet_id, sizeof s->inet_id);
        put_field_line(&w, "inet_secret", s->inet_secret, sizeof s->inet_secret);
    }
    put_optional_line(&w, "inet_server", s->inet_server, sizeof s->inet_server);
    int count = s->remote_count < GM_REMOTE_MAX ? s->remote_count : GM_REMOTE_MAX;
    for (int i = 0; i < count; ++i) {
        const gm_remote& r = s->remote[i];
        put_str(&w, "remote=");
        put_bytes(&w, r.id, strnlen(r.id, sizeof r.id));
        put_byte(&w, '|');
        put_bytes(&w, r.pin, strnlen(r.pin, sizeof r.pin));
        put_byte(&w, '|');
        put_text(&w, r.name, sizeof r.name);
        put_byte(&w, '\n');
    }
    if (cap > 0) buf[w.len < cap - 1 ? w.len : cap - 1] = '\0';
    return w.len;
}
