#!/usr/bin/env bash
# The desktop entry fits the program it launches: it names the program and the icon that
# the install puts in place, and its StartupWMClass is the class of the real window, so
# that docks and launchers match the two. (tools/test.sh validates its form.)
# Needs GLIMMORA (the program) and ENTRY (the desktop entry).
source "$(dirname "$0")/window_harness.sh"

key() { sed -n "s/^$1=//p" "$ENTRY"; }
[ "$(key Exec)" = "$(basename "$GLIMMORA")" ] || gm_fail "Exec=$(key Exec)"
[ -f "$(dirname "$ENTRY")/$(key Icon).svg" ] || gm_fail "no icon $(key Icon).svg beside the entry"

gm_start_desktop
export GDK_BACKEND=x11 GTK_THEME=Adwaita GST_REGISTRY=$GM_TMP/gst-registry.bin
gm_start_app
class=$(xprop -id "$GM_WIN" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
[ -n "$class" ] || gm_fail "the window has no WM_CLASS"
[ "$(key StartupWMClass)" = "$class" ] || gm_fail "StartupWMClass=$(key StartupWMClass), the window's class is $class"
gm_stop_app
echo "ok: the entry's StartupWMClass is the window's class ($class)"
