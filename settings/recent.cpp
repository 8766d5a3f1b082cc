#include <cstring>

#include "common/text.h"
#include "settings/settings.h"

namespace {

int listed(const gm_settings* s) {
    if (s->remote_count < 0) return 0;
    return s->remote_count < GM_REMOTE_MAX ? s->remote_count : GM_REMOTE_MAX;
}

bool empty(const char* p) { return !p || !p[0]; }

}  // namespace

gm_remote* gm_settings_find_remote(gm_settings* s, const char* id) {
    int n = listed(s);
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(s->remote[i].id, id) == 0) return &s->remote[i];
    }
    return nullptr;
}

void gm_settings_remember_remote(gm_settings* s, const char* id, const char* pin, const char* name) {
    // Normalised into a local copy first: id may point into the list that moves below.
    char norm[10];
    if (!gm_inet_parse_id(id, norm)) return;

    int n = listed(s);
    gm_remote entry;
    std::memset(&entry, 0, sizeof entry);
    gm_remote* found = gm_settings_find_remote(s, norm);
    if (found) {
        entry = *found;
        int at = static_cast<int>(found - s->remote);
        std::memmove(&s->remote[at], &s->remote[at + 1], sizeof(gm_remote) * static_cast<size_t>(n - at - 1));
        --n;
    } else {
        std::memcpy(entry.id, norm, sizeof entry.id);
    }

    if (gm_pin_valid(pin)) std::memcpy(entry.pin, pin, 7);
    if (!empty(name)) {
        gm_utf8_copy(entry.name, sizeof entry.name, name);
        for (char* c = entry.name; *c; ++c) {
            if (*c == '\r' || *c == '\n') *c = ' ';
        }
    }

    if (n == GM_REMOTE_MAX) --n;  // the oldest goes
    std::memmove(&s->remote[1], &s->remote[0], sizeof(gm_remote) * static_cast<size_t>(n));
    s->remote[0] = entry;
    s->remote_count = n + 1;
}

int gm_pick_camera(const gm_source_entry* entries, int count, const char* saved_key, const char* saved_label) {
    if (!entries || count <= 0) return -1;
    if (!empty(saved_key)) {
        for (int i = 0; i < count; ++i) {
            if (entries[i].key && std::strcmp(entries[i].key, saved_key) == 0) return i;
        }
    }
    if (!empty(saved_label)) {
        for (int i = 0; i < count; ++i) {
            if (entries[i].label && std::strcmp(entries[i].label, saved_label) == 0) return i;
        }
    }
    if (empty(saved_key) && empty(saved_label)) return 0;
    return -1;
}
