#!/usr/bin/env bash
# End-to-end check of the Windows toolchain and both FFmpeg prefixes: builds
# (or finds) them, cross-compiles smoke.c, runs it under Wine with each
# prefix's DLLs into a path with non-ASCII characters, and has the host's
# ffprobe count what it wrote; checks what the LGPL DLLs import and that they
# carry no libx264. Prints one line per check and exits non-zero on a failure.
#   scripts/win/smoke.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
scripts=$(dirname "$here")
test_prefix=$("$scripts/build-win-ffmpeg.sh" --print-prefix test)
lgpl_prefix=$("$scripts/build-win-ffmpeg.sh" --print-prefix lgpl)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Linked against the test prefix; the LGPL DLLs have the same ABI.
read -r -a ffmpeg_flags < <(PKG_CONFIG_LIBDIR=$test_prefix/lib/pkgconfig pkg-config --cflags --libs libavformat libavcodec libavutil)
x86_64-w64-mingw32-gcc-posix -O2 -Wall -Werror -o "$work/smoke.exe" "$here/smoke.c" "${ffmpeg_flags[@]}" -lshell32

passed=0
failed=0
check() { # name, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1: expected '$2', got '$3'"
    failed=$((failed + 1))
  fi
}

probe() { # file, stream → "codec,frames"
  ffprobe -v error -count_frames -select_streams "$2" -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$1"
}

# variant, encoder argument, expected video codec, expected license start
while read -r variant codec video license; do
  prefix_var=${variant}_prefix
  out="$work/Zürich-録画-$variant.mp4"
  status=0
  "$scripts/wine-run.sh" --dll-dir "${!prefix_var}/bin" "$work/smoke.exe" "$out" "$codec" >"$work/log" 2>&1 || status=$?
  check "$variant: smoke.exe exits 0" 0 "$status"
  check "$variant: avcodec license" "$license" "$(sed -n 's/^license \([A-Z]*\).*/\1/p' "$work/log")"
  check "$variant: host ffprobe reads the video" "$video,30" "$(probe "$out" v:0 || true)"
  check "$variant: host ffprobe reads the audio" "aac" "$(probe "$out" a:0 | cut -d, -f1 || true)"
done <<'EOF'
test h264 h264 GPL
lgpl mjpeg mjpeg LGPL
EOF

# A missing DLL must not look like success.
status=0
"$scripts/wine-run.sh" "$work/smoke.exe" "$work/none.mp4" mjpeg >/dev/null 2>&1 || status=$?
check "without the FFmpeg DLLs the status is not 0" yes "$([ "$status" -ne 0 ] && echo yes || echo "no ($status)")"

# The cross-built ffprobe.exe (test prefix) reads the file under Wine too.
check "ffprobe.exe under Wine counts the frames" "h264,30" "$("$scripts/wine-run.sh" --dll-dir "$test_prefix/bin" \
  "$test_prefix/bin/ffprobe.exe" -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$work/Zürich-録画-test.mp4" | tr -d '\r' || true)"

# The LGPL DLLs need only Windows' own DLLs and each other: no mingw runtime.
for dll in "$lgpl_prefix"/bin/*.dll; do
  unexpected=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|bcrypt|ole32|user32|advapi32|shell32|avutil-57|avcodec-59|avformat-59)\.dll$' || true)
  check "$(basename "$dll") imports" "" "$unexpected"
done
# FFmpeg's wrapper by its name, x264 itself by a message of its own (the
# version text it writes into streams is in the H.264 decoder too).
x264_in() {
  local dll=("$1"/bin/avcodec-*.dll)
  if grep -q "libx264" "${dll[0]}"; then echo -n "wrapper "; fi
  if grep -q "using cpu capabilities" "${dll[0]}"; then echo -n "library"; fi
}
check "LGPL avcodec has no libx264" "" "$(x264_in "$lgpl_prefix")"
check "test avcodec has libx264" "wrapper library" "$(x264_in "$test_prefix")"

echo "$passed passed, $failed failed"
((failed == 0))
