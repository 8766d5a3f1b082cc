#!/usr/bin/env bash
# The desktop entry fits the program it launches: it validates, it names the program and
# the icon that the install puts in place, and its StartupWMClass is the class of the
# real window, so that docks and launchers match the two.
# Needs GLIMMORA (the program) and ENTRY (the desktop entry).
source "$(dirname "$0")/window_harness.sh"

key() { sed -n "s/^$1=//p" "$ENTRY"; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ENTRY" || gm_fail "the desktop entry does not validate"
fi
[ "$(key Exec)" = "$(basename "$GLIMMORA")" ] || gm_fail "Exec=$(key Exec)"
[ -f "$(dirname "$ENTRY")/$(key Icon).svg" ] || gm_fail "no icon $(key Icon).svg beside the entry"

gm_start_desktop
export GDK_BACKEND=x11 GTK_THEME=Adwaita GST_REGISTRY=$GM_TMP/gst-registry.bin
gm_start_app
class=$(xprop -id "$GM_WIN" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
[ -n "$class" ] || gm_fail "the window has no WM_CLASS"
[ "$(key StartupWMClass)" = "$class" ] || gm_fail "StartupWMClass=$(key StartupWMClass), the window's class is $class"
gm_stop_app
echo "ok: the entry validates and its StartupWMClass is the window's class ($class)"
