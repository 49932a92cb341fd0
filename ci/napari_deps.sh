#!/usr/bin/env bash
# Debian packages for the napari plugin's tests: Xvfb (and xauth, for xvfb-run) and the libraries
# Qt's xcb platform plugin and vispy's OpenGL need. Installs only what is missing, so a second run
# changes nothing.
set -euo pipefail
packages=(
  xvfb xauth
  libxcb-icccm4 libxcb-keysyms1 libxcb-xinerama0 libxcb-cursor0 libxcb-image0 libxcb-randr0
  libxcb-render-util0 libxcb-shape0 libxkbcommon-x11-0 libegl1 libgl1 libdbus-1-3 libfontconfig1
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "napari_deps: ${#packages[@]} Debian packages present (${#missing[@]} installed now)"
