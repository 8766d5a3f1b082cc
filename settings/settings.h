#pragma once
// The settings record, its key=value text form, its file and the recent internet
// cameras. UI thread only: the record is never shared with worker threads.
#include <cstddef>

#include "common/view.h"

constexpr int GM_REMOTE_MAX = 8;

// One recent internet camera.
struct gm_remote {
    char id[10];    // 9-digit ID in normal form
    char pin[8];    // empty or exactly 6 digits
    char name[64];  // display name the camera reported, UTF-8, may be empty
};

// Text fields are UTF-8, NUL-terminated, free of CR and LF.
struct gm_settings {
    char camera_id[512];  // source key: local camera path, "net:<instance>" or "id:<ID>"
    char camera_name[256];
    gm_view view;
    int window_valid;  // the next four hold a saved outer window rectangle
    int window_x;
    int window_y;
    int window_w;
    int window_h;
    int on_top;
    int bar_side;  // 0 left, 1 right
    int share;
    char share_pin[8];  // empty or 6 digits
    char net_pin[8];    // PIN last used for a LAN camera
    int inet;
    char inet_id[10];                 // empty or a valid ID
    char inet_secret[65];             // empty or 64 lower-case hex
    char inet_server[256];            // empty: the built-in signalling address
    gm_remote remote[GM_REMOTE_MAX];  // newest first, distinct IDs
    int remote_count;
};

// Bounded output: bytes past cap - 1 are counted in len but not stored.
struct gm_text_writer {
    char* buf;
    size_t cap;
    size_t len;
};

void gm_settings_defaults(gm_settings* s);
// Defaults overlaid with every valid line; text may be null and ends at its first NUL.
void gm_settings_parse(gm_settings* s, const char* text);
// Returns the length the whole text needs; the buffer holds as much as fits plus a NUL
// (when cap > 0). A result >= cap means the text was cut.
size_t gm_settings_format(const gm_settings* s, char* buf, size_t cap);

// Numbers are read and written in the classic "C" locale whatever the process locale.
int gm_settings_parse_double(const char* bytes, size_t len, double* out);
int gm_settings_parse_int(const char* bytes, size_t len, int* out);
// key, value without its CR and LF bytes, "\n".
void gm_settings_put_line(gm_text_writer* w, const char* key, const char* value);

// Storage: $XDG_CONFIG_HOME/Glimmora when that is absolute, else $HOME/.config/Glimmora.
constexpr size_t GM_SETTINGS_PATH_MAX = 4096;
int gm_settings_paths(char folder[GM_SETTINGS_PATH_MAX], char file[GM_SETTINGS_PATH_MAX],
                      char temp[GM_SETTINGS_PATH_MAX]);
void gm_settings_load(gm_settings* s);
// Replaces settings.txt through settings.tmp in one rename; every failure is silent
// and leaves settings.txt as it was.
void gm_settings_save(const gm_settings* s);

// Test hook: called after settings.tmp is written and closed, before the rename.
using gm_settings_hook_fn = void (*)();
void gm_settings_set_before_rename_hook(gm_settings_hook_fn fn);

// Recent internet cameras.
gm_remote* gm_settings_find_remote(gm_settings* s, const char* id);
// Moves the camera to the front (adding it, dropping the oldest of 8); the PIN and name
// replace the stored ones only when usable. id may point into the list itself.
void gm_settings_remember_remote(gm_settings* s, const char* id, const char* pin, const char* name);

// One entry of the camera list as the source selection builds it; either may be null.
struct gm_source_entry {
    const char* key;
    const char* label;
};

// Index of the saved source in the list: by key, then by label; 0 when nothing is
// saved; -1 for an empty list or a saved source that is not listed.
int gm_pick_camera(const gm_source_entry* entries, int count, const char* saved_key, const char* saved_label);
