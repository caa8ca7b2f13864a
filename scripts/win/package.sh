#!/usr/bin/env bash
# Builds the Windows x64 package for hosts: out/capmux-VERSION-win64.zip with
#   bin/       capmux.dll, qvlog.dll, FFmpeg's LGPL DLLs (avcodec, avformat, avutil)
#              and capmux.exe, the command-line tool
#   include/   capture/capmux.h, qvlog/qvlog.h
#   lib/       import libraries for MSVC (capmux.lib, qvlog.lib) and for
#              mingw-w64 (libcapmux.dll.a, libqvlog.dll.a)
#   lib/cmake/capmux/  the CMake package (find_package(capmux))
#   licenses/  FFmpeg's licence and how it was built
# Then it checks the package: a host project finds it with find_package,
# builds with mingw-w64 and runs under Wine, and capmux.exe runs from it.
#   scripts/win/package.sh [--no-check]
set -euo pipefail
cd "$(dirname "$0")/../.."

check=1
[ "${1:-}" = "--no-check" ] && check=0

bash scripts/install-win-deps.sh llvm-14 zip unzip >&2
ffmpeg_prefix=$(bash scripts/build-win-ffmpeg.sh --print-prefix lgpl)
build=build-win-package
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCAPMUX_FFMPEG_PREFIX="$ffmpeg_prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCAPMUX_BUILD_TESTS=OFF -DCAPMUX_BUILD_TOOLS=ON -DCAPMUX_BUILD_EXAMPLES=OFF \
  -DCAPMUX_BUILD_BENCH=OFF -DCAPMUX_SANITIZE= -DCAPMUX_THREAD_TESTS_ONLY=OFF -DCAPMUX_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

version=$(sed -nE 's/^project\(capmux VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=capmux-$version-win64
stage=$build/stage/$name
rm -rf "$build/stage"
mkdir -p "$stage"/{bin,include,lib/cmake/capmux,licenses}

cp "$build/bin/capmux.dll" "$build/bin/qvlog.dll" "$build/bin/capmux.exe" "$stage/bin/"
cp "$ffmpeg_prefix"/bin/*.dll "$stage/bin/"
cp -r include/capture qvlog/include/qvlog "$stage/include/"
cp "$build/capmux.dll.a" "$stage/lib/libcapmux.dll.a"
cp "$build/qvlog.dll.a" "$stage/lib/libqvlog.dll.a"
# MSVC's linker takes import libraries of its own short form, which
# llvm-dlltool makes from the same .def files.
llvm-dlltool-14 -m i386:x86-64 -d src/entry/capmux.def -l "$stage/lib/capmux.lib"
llvm-dlltool-14 -m i386:x86-64 -d qvlog/qvlog.def -l "$stage/lib/qvlog.lib"
cp packaging/windows/capmuxConfig.cmake "$stage/lib/cmake/capmux/"
cat >"$stage/lib/cmake/capmux/capmuxConfigVersion.cmake" <<VERSION
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL "" OR PACKAGE_FIND_VERSION_MAJOR EQUAL "${version%%.*}")
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)  # x64 only
endif()
VERSION

# FFmpeg is LGPL: its licence, its source version and configuration go along.
ffmpeg_source=$(find "${CAPMUX_CACHE:-$HOME/.cache/capmux}/win64/src" -maxdepth 2 -name COPYING.LGPLv2.1 -print -quit)
[ -n "$ffmpeg_source" ] || { echo "package: FFmpeg's licence text not found" >&2; exit 1; }
cp "$ffmpeg_source" "$stage/licenses/FFmpeg-COPYING.LGPLv2.1"
cp "$(dirname "$ffmpeg_source")/LICENSE.md" "$stage/licenses/FFmpeg-LICENSE.md"
cp "$ffmpeg_prefix/BUILD-INFO.txt" "$stage/licenses/FFmpeg-BUILD-INFO.txt"
cat >"$stage/licenses/NOTICE.txt" <<NOTICE
avcodec, avformat and avutil in bin/ are FFmpeg $(sed -nE '1s/^FFmpeg ([^ ]+).*/\1/p' "$ffmpeg_prefix/BUILD-INFO.txt"),
built from Debian's source package as shared libraries under the GNU LGPL 2.1
or later (FFmpeg-COPYING.LGPLv2.1); FFmpeg-BUILD-INFO.txt gives the exact
configuration. They may be replaced by compatible builds of the same version.
NOTICE

mkdir -p out
rm -f "out/$name.zip"
(cd "$build/stage" && zip -qr "../../out/$name.zip" "$name")
echo "package: out/$name.zip"

[ "$check" -eq 1 ] || exit 0
# A host project finds the unpacked package, builds and runs under Wine.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "out/$name.zip" -d "$work"
cmake -S tests/install/windows-consumer -B "$work/host" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -Dcapmux_DIR="$work/$name/lib/cmake/capmux" >/dev/null
cmake --build "$work/host" >/dev/null
output=$(bash scripts/wine-run.sh --dll-dir "$work/$name/bin" "$work/host/consumer.exe" | tr -d '\r')
[ "$output" = "capmux.dll found and loaded" ] || { echo "package: the host did not run: $output" >&2; exit 1; }
echo "package: a host built against it with CMake runs"

# The tool needs only the system and the DLLs beside it, mingw's runtime
# included in it.
imports=$(x86_64-w64-mingw32-objdump -p "$work/$name/bin/capmux.exe" | sed -nE 's/.*DLL Name: (.*)/\1/p' |
  grep -viE '^(capmux|qvlog|avcodec-[0-9]+|avformat-[0-9]+|avutil-[0-9]+|kernel32|msvcrt|shell32)\.dll$' || true)
[ -z "$imports" ] || { echo "package: capmux.exe needs DLLs the package lacks: $imports" >&2; exit 1; }
output=$(bash scripts/wine-run.sh "$work/$name/bin/capmux.exe" --version | tr -d '\r')
[ "$output" = "capmux $version" ] || { echo "package: capmux.exe did not run: $output" >&2; exit 1; }
echo "package: capmux.exe runs from it"
