#!/usr/bin/env bash
# Installs every Debian 12 package that Glimmora and its tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev cppcheck
  libgtk-3-dev adwaita-icon-theme libglib2.0-dev-bin
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools gstreamer1.0-x
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libyuv-dev
  libsoup-3.0-dev glib-networking
  libmbedtls-dev
  nlohmann-json3-dev
  ca-certificates openssl locales
  xvfb openbox xdotool x11-utils imagemagick dbus dbus-x11
  coturn iproute2 chromium python3
  avahi-daemon avahi-utils
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
