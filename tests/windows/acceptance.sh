#!/usr/bin/env bash
# The Windows acceptance, end to end:
#   1. the host records under Wine into a folder with non-ASCII characters,
#      its second recording is cut off by TerminateProcess and repaired;
#   2. the judge reads the files under Wine (its GoogleTest report counts);
#   3. on Linux, ffprobe finds the packets the judge counted, ffmpeg decodes
#      every frame without an error and GStreamer plays each file to its end.
#   acceptance.sh HOST.exe JUDGE.exe REPORT-DIR EMULATOR...
# Writes REPORT-DIR/capmux_acceptance_linux.xml.summary ("gtest: P passed,
# F failed", one per Linux check) beside the judge's, and exits 0 only when
# every step passed.
set -uo pipefail

host=$1 judge=$2 reports=$3
shift 3
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

work="$reports/acceptance"
folder="$work/Zürich-録画"
rm -rf "$work"
mkdir -p "$folder"
# Wine shows the Linux root as drive Z:.
winfolder="Z:${folder//\//\\}"

failed=0 passed=0
check() {  # check NAME STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1${3:+: $3}"
  fi
}
finish() {
  echo "gtest: $passed passed, $failed failed" | tee "$reports/capmux_acceptance_linux.xml.summary"
  [ "$failed" -eq 0 ]
  exit
}

host_out=$("${emulator[@]}" "$host" "$winfolder" 2>&1)
echo "$host_out"
grep -q "^host: recorded, cut off and repaired" <<<"$host_out"
check "the host recorded, was cut off and repaired under Wine" $?
[ "$failed" -eq 0 ] || finish

CAPMUX_ACCEPTANCE_DIR="$winfolder" bash "$here/../../scripts/win/run-gtest.sh" \
  "$reports/capmux_acceptance_judge.xml" "${emulator[@]}" -- "$judge"
[ -s "$folder/counts.txt" ] || { check "the judge counted both files" 1; finish; }

while read -r name video audio width height; do
  file="$folder/$name"
  probed=$(ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$file")
  [ "$probed" = "$(printf 'h264,%s\naac,%s' "$video" "$audio")" ]
  check "$name: ffprobe finds $video H.264 and $audio AAC packets" $? "$probed"

  errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)
  [ $? -eq 0 ] && [ -z "$errors" ]
  check "$name: ffmpeg decodes it without an error" $? "$errors"

  # Every decoded picture leaves GStreamer as raw I420; their bytes count them.
  bytes=$(gst-launch-1.0 -q filesrc location="$file" ! qtdemux name=d \
    d.video_0 ! queue ! avdec_h264 ! "video/x-raw,format=I420,width=$width,height=$height" ! fdsink fd=3 sync=false \
    d.audio_0 ! queue ! avdec_aac ! fakesink sync=false 3>&1 >"$work/gst.log" 2>&1 </dev/null | wc -c)
  status=$?
  frames=$((bytes / (width * height * 3 / 2)))
  [ $status -eq 0 ] && [ "$frames" -eq "$video" ] && ! grep -qiE "error|warning" "$work/gst.log"
  check "$name: GStreamer plays it to its end, all $video frames" $? "status $status, $frames frames, $(cat "$work/gst.log")"
done <"$folder/counts.txt"
finish
