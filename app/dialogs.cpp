#include "app/dialogs.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

constexpr char kWrongPin[] = "Wrong PIN. ";

// Length in bytes of the UTF-8 character at s (s[0] != 0), or 0 when it is malformed:
// a stray continuation byte, a truncated sequence, an overlong form, a surrogate or a
// value above U+10FFFF.
size_t utf8_char_len(const unsigned char* s) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return n;
}

// Bytes of the first max_chars characters of text; 0 (and *ok = false) when any part of
// the whole text is not valid UTF-8, since such a name does not convert at all.
size_t utf8_prefix(const char* text, size_t max_chars, bool* ok) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t bytes = 0;
  size_t kept = 0;
  size_t chars = 0;
  while (s[bytes] != 0) {
    const size_t n = utf8_char_len(s + bytes);
    if (n == 0) {
      *ok = false;
      return 0;
    }
    bytes += n;
    if (++chars <= max_chars) kept = bytes;
  }
  *ok = true;
  return kept;
}

}  // namespace

int gm_pin_text_valid(const char* text) {
  if (text == nullptr) return 0;
  for (int i = 0; i < 6; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return text[6] == '\0' ? 1 : 0;
}

void gm_pin_dialog_text(char* out, size_t out_size, const char* camera_name, int wrong_pin) {
  if (out == nullptr || out_size == 0) return;
  bool ok = false;
  const char* name = camera_name != nullptr ? camera_name : "";
  const size_t name_len = utf8_prefix(name, GM_PIN_NAME_CHARS, &ok);
  std::snprintf(out, out_size, "%sType the 6-digit PIN shown on the bar of %.*s.",
                wrong_pin != 0 ? kWrongPin : "", static_cast<int>(name_len), name);
  // A short buffer must not end inside a character of the name.
  const size_t len = std::strlen(out);
  size_t last = len;
  while (last > 0 && (static_cast<unsigned char>(out[last - 1]) & 0xC0u) == 0x80u) --last;
  if (last > 0 && utf8_char_len(reinterpret_cast<unsigned char*>(out) + last - 1) != len - last + 1) {
    out[last - 1] = '\0';
  }
}

int gm_pin_dialog_check(const char* pin_text, char typed_pin[7]) {
  if (!gm_pin_text_valid(pin_text)) return GM_DLG_FIELD_PIN;
  std::memcpy(typed_pin, pin_text, 7);
  return GM_DLG_FIELD_NONE;
}

int gm_connect_dialog_check(const char* id_text, const char* pin_text, char typed_id[10],
                            char typed_pin[7]) {
  char id[10];
  if (!gm_inet_parse_id(id_text, id)) return GM_DLG_FIELD_ID;
  if (!gm_pin_text_valid(pin_text)) return GM_DLG_FIELD_PIN;
  std::memcpy(typed_id, id, sizeof id);
  std::memcpy(typed_pin, pin_text, 7);
  return GM_DLG_FIELD_NONE;
}
