#!/usr/bin/env bash
# Installs, from Debian 12's packages, what the Windows build needs and the
# machine does not have yet: the mingw-w64 cross compilers (posix threads, for
# std::thread), Wine to run the tests, what scripts/build-win-ffmpeg.sh
# needs to fetch and build Debian's FFmpeg and x264 sources, and the host's
# ffprobe and jq that judge capmux.exe's files and JSON. Extra package names
# given as arguments are installed too.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  nasm make pkg-config dpkg-dev
  cmake ffmpeg jq
  "$@"
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# apt-get source needs deb-src entries. When there are none, one is written
# beside the machine's own Debian list, with its URIs, suites and components,
# so the archive it names is whatever this machine already uses.
has_deb_src() {
  local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local f
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    if grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" ||
      grep -Eiq '^[[:space:]]*Types:.*\bdeb-src\b' "$f"; then
      return 0
    fi
  done
  return 1
}

added_source=0
if ! has_deb_src; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    echo "adding deb-src entries beside /etc/apt/sources.list.d/debian.sources"
    sed -E 's/^([[:space:]]*Types:[[:space:]]*).*/\1deb-src/I' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    added_source=1
  elif [ -f /etc/apt/sources.list ] && grep -Eq '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    echo "adding deb-src lines beside /etc/apt/sources.list"
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^([[:space:]]*)deb[[:space:]]/\1deb-src /' |
      $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    added_source=1
  else
    echo "no Debian source list found to derive deb-src entries from" >&2
    exit 1
  fi
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0 || added_source)); then
  $sudo apt-get update
fi
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
