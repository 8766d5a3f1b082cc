#include "app/dialogs.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

constexpr char kWrongPin[] = "Wrong PIN. ";

// Bytes of the first max_chars characters of valid UTF-8 text.
size_t utf8_prefix(const char* text, size_t max_chars) {
    size_t chars = 0;
    size_t i = 0;
    for (; text[i]; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u && chars++ == max_chars) break;
    }
    return i;
}

}  // namespace

void gm_pin_dialog_text(char* out, size_t out_size, const char* camera_name, int wrong_pin) {
    if (out == nullptr || out_size == 0) return;
    // A name that is not UTF-8 does not convert at all: it is left out.
    const char* name = camera_name != nullptr && gm_utf8_valid(camera_name) ? camera_name : "";
    const size_t name_len = utf8_prefix(name, GM_PIN_NAME_CHARS);
    // Formatted whole first, so that a short buffer never ends inside a character.
    char full[GM_PIN_TEXT_SIZE];
    std::snprintf(full, sizeof full, "%sType the 6-digit PIN shown on the bar of %.*s.",
                  wrong_pin != 0 ? kWrongPin : "", static_cast<int>(name_len), name);
    gm_utf8_copy(out, out_size, full);
}

int gm_pin_dialog_check(const char* pin_text, char typed_pin[7]) {
    if (!gm_pin_valid(pin_text)) return GM_DLG_FIELD_PIN;
    std::memcpy(typed_pin, pin_text, 7);
    return GM_DLG_FIELD_NONE;
}

int gm_connect_dialog_check(const char* id_text, const char* pin_text, char typed_id[10], char typed_pin[7]) {
    char id[10];
    if (!gm_inet_parse_id(id_text, id)) return GM_DLG_FIELD_ID;
    if (!gm_pin_valid(pin_text)) return GM_DLG_FIELD_PIN;
    std::memcpy(typed_id, id, sizeof id);
    std::memcpy(typed_pin, pin_text, 7);
    return GM_DLG_FIELD_NONE;
}
