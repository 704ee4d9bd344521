#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; only the missing ones.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libgtest-dev
  libegl-dev
  libgl-dev
  libglew-dev
  libglu1-mesa-dev
  libegl-mesa0
  libgl1-mesa-dri
  libopencv-dev
  clang
  libclang-rt-14-dev
  # A faster linker for the many large test binaries (used when present).
  lld
  libavformat-dev
  libavcodec-dev
  libavutil-dev
  libswscale-dev
  libswresample-dev
  qt6-base-dev
  libcurl4-openssl-dev
  libssl-dev
  qt6-multimedia-dev
  ffmpeg
  xvfb
  xauth
  # The road test through the program's own window: a window manager, mouse and keyboard
  # from outside, the accessibility bus and its Python client, screenshots.
  openbox
  xdotool
  x11-xserver-utils
  x11-utils
  dbus
  at-spi2-core
  python3
  python3-pyatspi
  imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "install-deps: run as root: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
