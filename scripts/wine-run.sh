#!/usr/bin/env bash
# Runs a Windows x64 program under Wine, as CMake's cross-compiling emulator
# and by hand:
#   scripts/wine-run.sh [--dll-dir DIR]... [--] PROGRAM.exe [ARGS...]
# The program's exit status is passed on. It finds, through WINEPATH, the
# mingw C++ runtime (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll
# of the posix-threads compilers) and the DLLs in each --dll-dir, e.g. an
# FFmpeg prefix's bin/ from scripts/build-win-ffmpeg.sh.
# Environment:
#   CAPMUX_CACHE        cache folder (default ~/.cache/capmux); the Wine prefix
#                       is win64/wineprefix in it, never ~/.wine
#   CAPMUX_WINEPREFIX   another Wine prefix
#   CAPMUX_WIN_DLL_DIRS more DLL folders, separated by ':'
#   CAPMUX_WIN_CXX      the mingw C++ compiler whose runtime DLLs to use
#                       (default x86_64-w64-mingw32-g++-posix)
#   CAPMUX_WINEDEBUG    Wine's debug channels (default -all: Wine's own
#                       messages would mix with the program's stderr)
#   CAPMUX_WINEDBG=1    let winedbg catch a crash and print its backtrace (to
#                       stdout), at the cost of the exit status (see below)
# Wine passes on the low byte of the program's 32-bit exit status, or 1 when
# that byte is 0 and the status is not (exit(300) is 44, 256 is 1). So a
# crash (unhandled exception) exits with its exception code's low byte: 5 for
# an access violation, 253 for a stack overflow, and Wine prints one
# "wine: Unhandled ..." line to stderr. winedbg is kept out by default because
# a crash it catches can exit 0 (seen for a stack overflow).
set -euo pipefail

die() {
  echo "wine-run: $*" >&2
  exit 125
}

dll_dirs=()
while (($# > 0)); do
  case $1 in
    --dll-dir)
      [ $# -ge 2 ] || die "--dll-dir needs a folder"
      dll_dirs+=("$2")
      shift 2
      ;;
    --)
      shift
      break
      ;;
    *) break ;;
  esac
done
(($# > 0)) || die "usage: wine-run.sh [--dll-dir DIR]... [--] PROGRAM.exe [ARGS...]"
if [ -n "${CAPMUX_WIN_DLL_DIRS:-}" ]; then
  IFS=: read -r -a more <<<"$CAPMUX_WIN_DLL_DIRS"
  dll_dirs+=("${more[@]}")
fi

# Debian keeps wine64 in Wine's own folder, off PATH.
wine64=""
for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wine64=$candidate
    break
  fi
done
[ -n "$wine64" ] || wine64=$(dpkg -L wine64 2>/dev/null | grep -m1 '/wine64$' || true)
[ -x "$wine64" ] || die "wine64 is missing: run scripts/install-win-deps.sh"
wineserver=$(dirname "$wine64")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

export WINEPREFIX=${CAPMUX_WINEPREFIX:-${CAPMUX_CACHE:-$HOME/.cache/capmux}/win64/wineprefix}
export WINEDEBUG=${CAPMUX_WINEDEBUG:--all}
export WINEARCH=win64
# Wine names Unix files by the locale's charset: UTF-8 keeps every path.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No display: Wine must not try to open windows or crash dialogs.
unset DISPLAY WAYLAND_DISPLAY
if [ "${CAPMUX_WINEDBG:-0}" != 1 ]; then
  export WINEDLLOVERRIDES="winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
fi

# The prefix is made once (wineboot takes a while); a lock keeps two first
# runs from making it at once, and a marker written last keeps a run that was
# killed half way from counting. A prefix this script did not start making
# (CAPMUX_WINEPREFIX set to one of the user's) is used as it is.
ready=$WINEPREFIX/.capmux-ready
making=$WINEPREFIX/.capmux-making
if [ ! -e "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -e "$ready" ] && { [ ! -d "$WINEPREFIX" ] || [ -e "$making" ]; }; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    touch "$making"
    echo "wine-run: making the Wine prefix $WINEPREFIX" >&2
    # Without Mono and Gecko, which would ask to be downloaded.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine64" wineboot --init >/dev/null 2>&1 ||
      die "wineboot --init failed in $WINEPREFIX"
    [ -z "$wineserver" ] || "$wineserver" -w
    touch "$ready"
    rm -f "$making"
  fi
  exec 8>&-
fi

# mingw's runtime DLLs, from the compiler that built the program.
cxx=${CAPMUX_WIN_CXX:-x86_64-w64-mingw32-g++-posix}
if command -v "$cxx" >/dev/null; then
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found=$("$cxx" -print-file-name="$dll")
    if [ -f "$found" ]; then dll_dirs+=("$(dirname "$(realpath "$found")")"); fi
  done
fi

# Wine maps Z: to /, so a Unix folder is Z: plus its path with backslashes.
winepath=""
for dir in "${dll_dirs[@]}"; do
  [ -n "$dir" ] || continue
  dir=$(realpath -m "$dir")
  case ";$winepath;" in *";Z:${dir//\//\\};"*) continue ;; esac
  winepath+="${winepath:+;}Z:${dir//\//\\}"
done
export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"

exec "$wine64" "$@"
