#pragma once
// Texts and input checks of the two modal dialogs (PIN, and Connect by ID), kept free of
// any toolkit so that the rules are testable without a display. The toolkit layer shows
// the dialogs and calls these on OK.
#include <cstddef>

// How a dialog ended: OK with valid values written, or cancelled (button, Esc, close box).
enum { GM_DLG_OK = 1, GM_DLG_CANCEL = 2 };

// Which field an OK press found bad; the dialog stays open and focuses that field.
enum { GM_DLG_FIELD_NONE = 0, GM_DLG_FIELD_ID = 1, GM_DLG_FIELD_PIN = 2 };

// Characters the edits hold.
enum { GM_DLG_PIN_EDIT_MAX = 6, GM_DLG_ID_EDIT_MAX = 20 };

// Room for the PIN dialog's text: prefix, sentence and a name of 255 four-byte characters.
constexpr size_t GM_PIN_TEXT_SIZE = 1088;

// Characters of the camera's name shown in the PIN dialog.
constexpr size_t GM_PIN_NAME_CHARS = 255;

// out: "[Wrong PIN. ]Type the 6-digit PIN shown on the bar of <name>." The name is
// camera_name (may be null) cut to GM_PIN_NAME_CHARS characters, or empty when it is
// not valid UTF-8. out_size of at least GM_PIN_TEXT_SIZE never cuts the text.
void gm_pin_dialog_text(char* out, size_t out_size, const char* camera_name, int wrong_pin);

// OK in the PIN dialog: GM_DLG_FIELD_NONE and typed_pin written, or GM_DLG_FIELD_PIN
// and typed_pin untouched.
int gm_pin_dialog_check(const char* pin_text, char typed_pin[7]);

// OK in the Connect-by-ID dialog: GM_DLG_FIELD_NONE with the 9-digit ID and the PIN
// written; otherwise the first bad field (the PIN is not looked at while the ID is bad)
// and both outputs untouched.
int gm_connect_dialog_check(const char* id_text, const char* pin_text, char typed_id[10], char typed_pin[7]);
