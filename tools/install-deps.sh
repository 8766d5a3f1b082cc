#!/usr/bin/env bash
# Installs the Debian 12 packages Glimmora needs. Safe to run again.
#   install-deps.sh          what building and running the program need
#   install-deps.sh --test   that, and the tools of the test command
# GStreamer's "bad" plugins come as their runtime only: the build unpacks the WebRTC
# headers from the matching -dev package itself (cmake/webrtc_headers.cmake), because
# installing that package would bring OpenCV's development packages along.
# A system service that comes with a test tool installed here (coturn's open relay above
# all) is neither started by the install nor left enabled: the tests start their own.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev adwaita-icon-theme libglib2.0-dev-bin
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libgstreamer-plugins-bad1.0-0 gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libyuv-dev
  libsoup-3.0-dev glib-networking
  libmbedtls-dev
  nlohmann-json3-dev
  ca-certificates
)
test_packages=(
  clang llvm libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev cppcheck desktop-file-utils
  # The loader's symbols: LeakSanitizer tells GLib's start-up allocations by _dl_init.
  libc6-dbg
  gstreamer1.0-tools gstreamer1.0-x
  xvfb openbox xdotool x11-utils imagemagick dbus dbus-x11
  coturn iproute2 chromium python3 curl openssl locales
  avahi-daemon avahi-utils
  bind9-dnsutils python3-zeroconf
)
# Test tools whose package starts a system service, and that service's units.
declare -A service_units=(
  [coturn]="coturn.service"
  [avahi-daemon]="avahi-daemon.service avahi-daemon.socket"
)

case "${1:-}" in
  "") packages=("${run_packages[@]}") ;;
  --test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing, and installing them needs root or sudo:" >&2
    echo "  ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
as_root() { "${sudo_cmd[@]}" "$@"; }

# Only services of packages installed now are held back; one the machine had before is
# the owner's business.
held=()
for p in "${missing[@]}"; do
  [ -n "${service_units[$p]:-}" ] && held+=("$p")
done

# Both invoke-rc.d (SysV) and deb-systemd-invoke (systemd) ask policy-rc.d before they
# start a service from a package's scripts; this one says no for the held services only.
# A policy the machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
remove_policy() { if [ "$own_policy" = 1 ]; then as_root rm -f "$policy"; own_policy=0; fi; }
trap remove_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
if [ ${#held[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  names=""
  for p in "${held[@]}"; do
    names+="${names:+|}$p"
    for u in ${service_units[$p]}; do names+="|$u"; done
  done
  own_policy=1
  printf '%s\n' '#!/bin/sh' \
    '# Written by Glimmora'"'"'s tools/install-deps.sh for the length of one install.' \
    'for a; do' '  case $a in --*) continue ;; esac' \
    "  case \$a in $names) exit 101 ;; esac" '  exit 0' 'done' 'exit 0' |
    as_root tee "$policy" >/dev/null
  as_root chmod 0755 "$policy"
fi

echo "install-deps: installing ${missing[*]}"
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
remove_policy

# Whatever the policy could not prevent, and the boot-time enablement the packages set up
# for both init systems, is undone here.
for p in "${held[@]}"; do
  units=${service_units[$p]}
  if [ -d /run/systemd/system ]; then
    # shellcheck disable=SC2086
    as_root systemctl disable --now --quiet $units || true
  else
    if command -v systemctl >/dev/null; then
      # shellcheck disable=SC2086
      as_root systemctl disable --quiet $units 2>/dev/null || true
    fi
    if [ -x "/etc/init.d/$p" ]; then
      as_root invoke-rc.d "$p" stop >/dev/null 2>&1 || true
      as_root update-rc.d "$p" disable >/dev/null 2>&1 || true
    fi
  fi
  left=()
  if command -v systemctl >/dev/null; then
    for u in $units; do
      systemctl is-enabled --quiet "$u" 2>/dev/null && left+=("$u")
      [ -d /run/systemd/system ] && systemctl is-active --quiet "$u" 2>/dev/null && left+=("$u")
    done
  fi
  if [ ${#left[@]} -gt 0 ]; then
    echo "install-deps: warning: ${left[*]} still enabled or running; run: sudo systemctl disable --now $units" >&2
  else
    echo "install-deps: $p's system service was not started and is disabled; the tests start their own"
  fi
done
