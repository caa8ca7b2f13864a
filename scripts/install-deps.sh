#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever building and testing capmux
# needs and the machine does not have yet; extra package names given as
# arguments are installed too.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgtest-dev libgmock-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-plugins-bad
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  clang libclang-rt-14-dev
  nlohmann-json3-dev libxxhash-dev
  mediainfo chromium
  "$@"
)
# node and npm run the readers' tests (tests/readers). Only when missing: a
# node installed from elsewhere brings its own npm, and Debian's conflicts.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
