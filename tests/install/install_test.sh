#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a host against it the
# two usual ways (CMake package, pkg-config) and runs both.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

cmake -S "$source_dir/consumer" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/consumer"

libdir=$(dirname "$(find "$work/prefix" -name capmux.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++20 "$source_dir/consumer/main.cc" $(pkg-config --cflags --libs capmux) \
  -Wl,-rpath,"$libdir" -o "$work/pkg-config-host"
"$work/pkg-config-host"
