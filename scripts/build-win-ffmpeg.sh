#!/usr/bin/env bash
# Cross-builds FFmpeg for Windows x64 (shared DLLs) from Debian's own source
# package, with only the components capmux, its tool and its tests use, in two
# variants:
#   lgpl  the DLLs that ship beside capmux.dll (LGPL, no libx264)
#   test  lgpl's components plus libx264 (GPL, x264 built from Debian's source
#         as a static library) and ffprobe.exe; for the tests only
# Each is installed into a prefix of its own under the cache folder, named by
# the FFmpeg source version and a hash of everything that shapes the build
# (configure flags, x264 version, cross toolchain and nasm versions), so a
# rerun finds it in seconds and any change builds a new one. A prefix appears
# by one rename once it is complete: a killed build leaves only a temporary
# folder, which the next build removes.
#
# Usage:
#   scripts/build-win-ffmpeg.sh [lgpl|test]...     build (default: both), then
#                                                  print "variant=prefix" lines
#   scripts/build-win-ffmpeg.sh --print-prefix lgpl|test
#                                                  build if needed, print only
#                                                  the prefix (progress on stderr)
# Environment:
#   CAPMUX_CACHE   cache folder (default ~/.cache/capmux); prefixes in win64/
#   JOBS           make jobs (default: nproc)
# A prefix has bin/ (DLLs, ffprobe.exe in test), lib/ (import libraries and
# pkgconfig/) and include/. CMake finds it through the toolchain file given
# -DCAPMUX_FFMPEG_PREFIX=<prefix>; pkg-config through
# PKG_CONFIG_LIBDIR=<prefix>/lib/pkgconfig.
set -euo pipefail
shopt -s inherit_errexit

readonly triplet=x86_64-w64-mingw32
readonly cc=$triplet-gcc-posix cxx=$triplet-g++-posix
# Changing how the build is made (not what configure gets) bumps this.
readonly recipe=1

cache=${CAPMUX_CACHE:-$HOME/.cache/capmux}/win64
jobs=${JOBS:-$(nproc)}

log() { echo "build-win-ffmpeg: $*" >&2; }
die() {
  log "$*"
  exit 1
}

print_only=""
variants=()
while (($# > 0)); do
  case $1 in
    --print-prefix)
      [ $# -ge 2 ] || die "--print-prefix needs lgpl or test"
      print_only=$2
      variants=("$2")
      shift 2
      ;;
    lgpl | test)
      variants+=("$1")
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) die "unknown argument: $1 (lgpl, test or --print-prefix VARIANT)" ;;
  esac
done
((${#variants[@]} > 0)) || variants=(lgpl test)
for v in "${variants[@]}"; do
  case $v in lgpl | test) ;; *) die "unknown variant: $v" ;; esac
done

for tool in "$cc" "$cxx" $triplet-windres nasm make pkg-config apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-win-deps.sh"
done

# What capmux and its tool need (see docs/WINDOWS.md):
# the muxers the FFmpeg-based muxer and the tests write with, the containers
# the tool reads, the codecs and parsers behind them, and files only.
# The tool remuxes HEVC, AV1 and Opus without decoding them: their parsers
# split and flag the packets of MPEG-TS (and check Matroska's); the HEVC
# decoder only lets the stream probe of an MPEG-TS find the picture size,
# which no header there gives. No HEVC, AV1 or Opus encoder: record refuses
# those codecs in this build. (The Opus decoder would need libswresample;
# Opus from MP4 and Matroska carries its rate and channels in the header.)
# The list is part of the cache key (prefix_for hashes every flag), so a
# change here builds a new prefix.
# shellcheck disable=SC2054 # the commas are FFmpeg's list separators
components=(
  --disable-everything
  --enable-protocol=file
  --enable-muxer=mov,mp4,wav
  --enable-demuxer=mov,wav,matroska,mpegts,avi
  --enable-decoder=h264,aac,mjpeg,pcm_s16le,hevc
  --enable-encoder=aac,pcm_s16le,mjpeg
  --enable-parser=h264,aac,mjpeg,hevc,av1,opus
)
# shellcheck disable=SC2054
common=(
  --enable-cross-compile --target-os=mingw32 --arch=x86_64 --cross-prefix="$triplet-"
  --cc="$cc" --cxx="$cxx" --pkg-config=pkg-config
  --disable-autodetect --enable-w32threads
  --enable-shared --disable-static
  # The posix compilers link libwinpthread, which would otherwise make
  # avutil-57.dll import clock_gettime and nanosleep from libwinpthread-1.dll.
  --extra-libs=-Wl,-Bstatic,-lwinpthread,-Bdynamic
  --disable-programs --disable-doc --disable-debug
  --disable-network --disable-avdevice --disable-avfilter --disable-postproc
  --disable-swscale --disable-swresample
  "${components[@]}"
)
x264_flags=(
  --host="$triplet" --cross-prefix="$triplet-"
  --enable-static --disable-cli --enable-strip --bit-depth=8
  --disable-opencl --disable-avs --disable-swscale --disable-lavf --disable-ffms --disable-gpac --disable-lsmash
)

variant_flags() {
  case $1 in
    lgpl) printf '%s\n' "${common[@]}" ;;
    test) printf '%s\n' "${common[@]}" --enable-gpl --enable-libx264 --enable-encoder=libx264 --enable-ffprobe ;;
  esac
}

toolchain_id() {
  dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 nasm 2>/dev/null || true
  "$cc" --version | head -n 1
}

# The version of Debian's source package that apt-get source would fetch now,
# or, without apt's lists, the one fetched before.
source_version() {
  local package=$1 dsc
  dsc=$(cd / && apt-get source --print-uris -qq "$package" 2>/dev/null | awk '$2 ~ /\.dsc$/ {print $2; exit}')
  if [ -n "$dsc" ]; then
    dsc=${dsc#"${package}"_}
    echo "${dsc%.dsc}"
    return
  fi
  local fetched=("$cache/src/${package}_"*)
  [ -d "${fetched[0]}" ] || die "no source version of $package known: run scripts/install-win-deps.sh"
  ((${#fetched[@]} == 1)) || die "apt knows no $package source and several are cached: run apt-get update"
  basename "${fetched[0]}" | sed "s/^${package}_//"
}

# Unpacks Debian's source (patches applied) once into the cache; prints its folder.
fetch_source() {
  local package=$1 version=$2
  local dest=$cache/src/${package}_$version
  if [ ! -d "$dest" ]; then
    log "fetching $package $version source"
    local tmp
    tmp=$(mktemp -d "$cache/tmp/src.XXXXXX")
    # By name: apt wants the version with its epoch, which the .dsc drops.
    (cd "$tmp" && apt-get source -qq "$package" >&2)
    [ -f "$tmp/${package}_$version.dsc" ] || die "apt-get source $package did not bring version $version"
    local tree=("$tmp/${package}-"*/)
    [ -d "${tree[0]}" ] || die "apt-get source $package left no source tree"
    mv "${tree[0]%/}" "$dest"
    rm -rf "$tmp"
  fi
  echo "$dest"
}

prefix_for() {
  local variant=$1 hash
  local upstream=${ffmpeg_version%%-*}
  hash=$(
    {
      echo "recipe=$recipe"
      echo "ffmpeg=$ffmpeg_version"
      variant_flags "$variant"
      if [ "$variant" = test ]; then
        echo "x264=$x264_version"
        printf '%s\n' "${x264_flags[@]}"
      fi
      echo "$toolchain"
    } | sha256sum | cut -c1-12
  )
  echo "$cache/ffmpeg-$upstream-$variant-$hash"
}

run_logged() {
  local logfile=$1
  shift
  if ! "$@" >>"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    die "failed: $* (whole log: $logfile)"
  fi
}

build_x264() {
  local src=$1 build=$2 stage=$3
  log "building x264 $x264_version"
  mkdir -p "$build"
  # Without CC, x264 takes the cross prefix's plain gcc, whichever thread model
  # that is; CC names the posix one.
  (cd "$build" && run_logged "$build/../build.log" env CC="$cc" "$src/configure" --prefix="$stage" "${x264_flags[@]}")
  run_logged "$build/../build.log" make -C "$build" -j"$jobs"
  run_logged "$build/../build.log" make -C "$build" install
}

build_variant() {
  local variant=$1 prefix=$2
  local tmp
  tmp=$(mktemp -d "$cache/tmp/$variant.XXXXXX")
  local logfile=$tmp/build.log started=$SECONDS
  local flags
  mapfile -t flags < <(variant_flags "$variant")
  # Nothing from the build machine's own pkg-config folders may leak in.
  local pcdir=$tmp/none
  if [ "$variant" = test ]; then
    build_x264 "$x264_src" "$tmp/x264-build" "$tmp/x264"
    pcdir=$tmp/x264/lib/pkgconfig
  fi
  log "configuring FFmpeg $ffmpeg_version ($variant) in $tmp"
  mkdir -p "$tmp/build"
  (cd "$tmp/build" && run_logged "$logfile" env PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH= \
    "$ffmpeg_src/configure" --prefix="$prefix" "${flags[@]}")
  log "compiling FFmpeg ($variant) with $jobs jobs; log: $logfile"
  run_logged "$logfile" make -C "$tmp/build" -j"$jobs"
  run_logged "$logfile" make -C "$tmp/build" install DESTDIR="$tmp/stage"
  {
    echo "FFmpeg $ffmpeg_version for Windows x64, variant $variant"
    [ "$variant" = test ] && echo "x264 $x264_version (static)"
    echo "configure:"
    printf '  %s\n' "${flags[@]}"
    echo "toolchain:"
    printf '%s\n' "$toolchain" | sed 's/^/  /'
  } >"$tmp/stage$prefix/BUILD-INFO.txt"
  cp "$logfile" "$tmp/stage$prefix/build.log"
  mv "$tmp/stage$prefix" "$prefix"
  rm -rf "$tmp"
  log "$variant done in $((SECONDS - started)) s: $prefix"
}

mkdir -p "$cache/tmp" "$cache/src"
toolchain=$(toolchain_id)
ffmpeg_version=$(source_version ffmpeg)
x264_version=""
prefixes=()
missing=0
for v in "${variants[@]}"; do
  if [ "$v" = test ]; then x264_version=$(source_version x264); fi
  prefixes+=("$(prefix_for "$v")")
  [ -d "${prefixes[-1]}" ] || missing=1
done

if ((missing)); then
  # One build at a time per cache: a second caller waits, then finds the prefix.
  exec 9>"$cache/.lock"
  flock 9
  # Left over by a build that was killed; nothing else runs under the lock.
  rm -rf "${cache:?}/tmp/"*
  for i in "${!variants[@]}"; do
    v=${variants[$i]} prefix=${prefixes[$i]}
    [ ! -d "$prefix" ] || continue
    ffmpeg_src=$(fetch_source ffmpeg "$ffmpeg_version")
    if [ "$v" = test ]; then x264_src=$(fetch_source x264 "$x264_version"); fi
    build_variant "$v" "$prefix"
  done
  exec 9>&-
fi

for i in "${!variants[@]}"; do
  if [ -n "$print_only" ]; then
    echo "${prefixes[$i]}"
  else
    echo "${variants[$i]}=${prefixes[$i]}"
  fi
done
