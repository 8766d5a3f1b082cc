#pragma once
// The PIN and Connect-by-ID dialogs on GTK. Each runs modally over `parent` (may be null)
// in a nested main loop on the default context, so the window's queued messages and
// timers keep being handled while it is open; the caller keeps its own "a dialog is open"
// flag set for the whole call. UI thread only.
#include <gtk/gtk.h>

// Asks for the PIN of camera_name (UTF-8, may be null); wrong_pin != 0 after a rejected
// PIN. GM_DLG_OK with 6 digits in typed_pin, or GM_DLG_CANCEL with typed_pin untouched.
int gm_gtk_run_pin_dialog(GtkWindow* parent, const char* camera_name, int wrong_pin, char typed_pin[7]);

// Asks for an internet camera's ID and PIN. GM_DLG_OK with the 9-digit ID in typed_id and
// the PIN in typed_pin, or GM_DLG_CANCEL with both untouched.
int gm_gtk_run_connect_dialog(GtkWindow* parent, char typed_id[10], char typed_pin[7]);
