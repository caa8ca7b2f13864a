#!/usr/bin/env bash
# capmux.exe under Wine, every subcommand, in a folder whose name holds
# non-ASCII characters, as are the files' names. What it writes is judged by
# the build machine's ffprobe and by the tool's own JSON, never by the exit
# status alone: a program that crashes under Wine may still exit 0.
#   tests/tools/windows_tool_test.sh SUMMARY VERSION EMULATOR... -- capmux.exe
# Each case counts once in SUMMARY ("gtest: P passed, F failed", the form
# scripts/win/run-gtest.sh writes for scripts/test.sh to add up), written when
# the run is over; the exit status is 0 only when every case passed.
set -uo pipefail

summary=$1
version=$2
shift 2
emulator=()
while (($# > 0)) && [ "$1" != "--" ]; do
  emulator+=("$1")
  shift
done
shift
exe=$(realpath "$1")

rm -f "$summary"
for tool in ffmpeg ffprobe jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows tool test: $tool is missing (scripts/install-win-deps.sh installs it)"
    echo "gtest: 0 passed, 1 failed" | tee "$summary"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/capmux-tool-Zürich-録画.XXXXXX")
cd "$work" || exit 1
started=$SECONDS
passed=0
failed=0

# --- Running the tool ------------------------------------------------------

# capmux ARGS...: runs capmux.exe to the end; sets status, out and err (its
# standard output and error without the \r of Windows' text mode).
capmux() {
  "${emulator[@]}" "$exe" "$@" <"/dev/null" >"$work/.out" 2>"$work/.err"
  status=$?
  out=$(tr -d '\r' <"$work/.out")
  err=$(tr -d '\r' <"$work/.err")
}

# start_capmux ARGS...: starts it in the background; sets pid, the Linux
# process Wine runs the program in (wine-run.sh execs into it), where SIGINT
# becomes a Ctrl-C event and SIGKILL a crash.
start_capmux() {
  "${emulator[@]}" "$exe" "$@" <"/dev/null" >"$work/.out" 2>"$work/.err" &
  pid=$!
}

finish_capmux() {
  wait "$pid" 2>/dev/null  # bash's word on a killed job is no news here
  status=$?
  out=$(tr -d '\r' <"$work/.out")
  err=$(tr -d '\r' <"$work/.err")
}

# wait_for_size FILE BYTES: until FILE holds BYTES (a recording under way).
wait_for_size() {
  local deadline=$((SECONDS + 40))
  while ((SECONDS < deadline)); do
    [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# --- Judging ---------------------------------------------------------------

# json FILTER: a field of the last run's JSON output.
json() { jq -r "$1" <<<"$out" 2>/dev/null; }

# streams FILE: ffprobe's codec names, in stream order, comma-separated.
streams() {
  ffprobe -v error -show_streams -of json "$1" 2>/dev/null | jq -r '[.streams[].codec_name] | join(",")'
}

# packets FILE TYPE: packets ffprobe reads from the first stream of TYPE.
packets() {
  ffprobe -v error -count_packets -show_streams -of json "$1" 2>/dev/null |
    jq -r --arg t "$2" '[.streams[] | select(.codec_type == $t)][0].nb_read_packets // 0'
}

# summary_count LABEL: the count the tool's summary gives for the stream whose
# line starts with LABEL ("video", "audio", "events keyb").
summary_count() { awk -v l="  $1 " 'index($0, l) == 1 { for (i = 1; i < NF; i++) if ($(i + 1) ~ /^(samples|events)$/) print $i }' <<<"$out"; }

# begin NAME, then checks, then end: one case.
begin() {
  case_name=$1
  case_ok=1
  case_start=$SECONDS
}

# check DESCRIPTION COMMAND...: one check of the case.
check() {
  local what=$1
  shift
  if ! "$@"; then
    case_ok=0
    echo "    failed: $what"
  fi
}

end() {
  if ((case_ok)); then
    passed=$((passed + 1))
    echo "[  PASSED  ] $case_name ($((SECONDS - case_start)) s)"
  else
    failed=$((failed + 1))
    echo "[  FAILED  ] $case_name"
    echo "    exit status $status; standard output:"
    sed 's/^/      /' <<<"$out" | head -20
    echo "    standard error:"
    sed 's/^/      /' <<<"$err" | head -20
  fi
}

is() { [ "$1" = "$2" ]; }
has() { [[ $1 == *"$2"* ]]; }
absent() { [ ! -e "$1" ]; }
present() { [ -e "$1" ]; }
positive() { [[ $1 =~ ^[0-9]+$ ]] && (($1 > 0)); }
first_line() { head -n1 <<<"$1"; }
one_line() { [ -n "$1" ] && [ "$(wc -l <<<"$1")" -eq 1 ]; }

# --- Version and usage ---------------------------------------------------------

begin "--version prints the version"
capmux --version
check "status 0" is "$status" 0
check "capmux $version" is "$out" "capmux $version"
end

begin "--help lists every command"
capmux --help
check "status 0" is "$status" 0
check "usage line" is "$(first_line "$out")" "usage: capmux COMMAND [ARGS]"
for command in record remux repair events info; do check "$command listed" has "$out" "  $command "; done
end

for command in record remux repair events info; do
  begin "$command --help prints its usage"
  capmux "$command" --help
  check "status 0" is "$status" 0
  check "usage line" has "$(first_line "$out")" "usage: capmux $command "
  end
done

# --- record: each output type, judged by ffprobe ---------------------------------

# name | type | codecs ffprobe finds
records=(
  "Bildschirm-録画.mp4|CMP4|h264,aac"
  "Ereignisse-Zürich.mp4|SMP4|h264,aac"
  "Ton-ü.wav|WAV|pcm_s16le"
)
for row in "${records[@]}"; do
  IFS='|' read -r name type codecs <<<"$row"
  begin "record --type $type"
  capmux record "$name" --type "$type" --seconds 2 --size 320x240
  check "status 0" is "$status" 0
  check "summary names the file" is "$(first_line "$out")" "recorded $name"
  check "ffprobe finds $codecs" is "$(streams "$name")" "$codecs"
  if [ "$type" != WAV ]; then
    check "every video sample read back" is "$(packets "$name" video)" "$(summary_count video)"
    check "60 video samples" is "$(summary_count video)" 60
  fi
  check "every audio sample read back" is "$(packets "$name" audio)" "$(summary_count audio)"
  check "audio samples" positive "$(summary_count audio)"
  check "no recovery dump left" absent "$name.midx"
  [ "$type" = SMP4 ] && smp4_out=$out
  end
done
out=$smp4_out
keyb=$(summary_count "events keyb") mice=$(summary_count "events mice") mark=$(summary_count "events mark")

# --- info --------------------------------------------------------------------------

begin "info --json of an SMP4 recording"
smp4=Ereignisse-Zürich.mp4
capmux info "$smp4" --json
check "status 0" is "$status" 0
check "the path as given" is "$(json .file)" "$smp4"
check "its size" is "$(json .size)" "$(stat -c %s "$smp4")"
check "plays" is "$(json .playable)" true
check "boxes" is "$(json '[.boxes[].type] | join(",")')" "ftyp,wide,mdat,moov,skip"
check "video samples as ffprobe reads them" is "$(json '.tracks[0].samples')" "$(packets "$smp4" video)"
check "audio samples as ffprobe reads them" is "$(json '.tracks[1].samples')" "$(packets "$smp4" audio)"
check "title" is "$(json .metadata.title)" "capmux synthetic screen recording"
check "every event" is "$(json .events.total)" "$((keyb + mice + mark))"
check "events complete" is "$(json .events.complete)" true
check "no dump" is "$(json .dump.present)" false
check "side file named beside it" is "$(json .side_file.path)" "Ereignisse-Zürich.exf"
end

begin "info of a WAV recording"
capmux info Ton-ü.wav
check "status 0" is "$status" 0
check "plays as WAV" is "$(first_line "$out")" "Ton-ü.wav: $(stat -c %s Ton-ü.wav) bytes, plays (wav)"
check "its track" has "$out" "#0 audio pcm_s16le"
end

# A Windows path: backslashes, and a dot in a folder's name that is not the
# file's extension, so the side file is named from the file name alone.
begin "record and info on a Windows path with a dot in a folder's name"
mkdir -p Sitzung.1
capmux record 'Sitzung.1\Notiz' --type SMP4 --seconds 0.5 --size 64x64
check "record status 0" is "$status" 0
check "written in the folder" is "$(streams Sitzung.1/Notiz)" "h264,aac"
capmux info 'Sitzung.1\Notiz' --json
check "info status 0" is "$status" 0
check "plays" is "$(json .playable)" true
check "dump beside it" is "$(json .dump.path)" 'Sitzung.1\Notiz.midx'
check "side file from the file name" is "$(json .side_file.path)" 'Sitzung.1\Notiz.exf'
end

# --- events ----------------------------------------------------------------------------

begin "events --json of an SMP4 recording"
capmux events "$smp4" --json
check "status 0" is "$status" 0
check "from the box" is "$(json .source)" mp4
check "complete" is "$(json .complete)" true
check "nothing cut off" is "$(json .cut_off_bytes)" 0
check "three streams with the recorded counts" is "$(json '[.streams[] | "\(.type)=\(.events)"] | join(",")')" \
  "keyb=$keyb,mice=$mice,mark=$mark"
check "every event listed" is "$(json '.events | length')" "$((keyb + mice + mark))"
check "the first key: C down at 0" is "$(json '[.events[] | select(.type == "keyb")][0] | "\(.pts) \(.data)"')" \
  "0 4300000001000000"
check "the first marker" is "$(json '[.events[] | select(.type == "mark")][0].data')" "6d61726b65722031"
end

begin "events of an SMP4 recording as text"
capmux events "$smp4"
check "status 0" is "$status" 0
check "header" is "$(first_line "$out")" \
  "$smp4: 3 event streams, $((keyb + mice + mark)) events, index complete"
end

# --- remux -----------------------------------------------------------------------------

begin "remux of a Matroska file"
ffmpeg -nostdin -v error -i Bildschirm-録画.mp4 -c copy Eingang-ü.mkv
capmux remux Eingang-ü.mkv Ausgang-録.mp4
check "status 0" is "$status" 0
check "summary" is "$(first_line "$out")" "remuxed Eingang-ü.mkv into Ausgang-録.mp4"
check "H.264 and AAC" is "$(streams Ausgang-録.mp4)" "h264,aac"
check "every video packet" is "$(packets Ausgang-録.mp4 video)" "$(packets Eingang-ü.mkv video)"
check "every audio packet" is "$(packets Ausgang-録.mp4 audio)" "$(packets Eingang-ü.mkv audio)"
check "no dump left" absent Ausgang-録.mp4.midx
end

# Made by the build machine's ffmpeg: this build has no HEVC, AV1 or Opus
# encoder. HEVC in MPEG-TS without a global header has its parameter sets
# only in band; AV1 and Opus in WebM carry av1C and OpusHead.
remuxes=(
  "HEVC-ü.ts|hevc|-c:v libx265 -preset ultrafast -x265-params log-level=error -an"
  "AV1-Opus-録.webm|av1,opus|-c:v libsvtav1 -preset 12 -c:a libopus"
)
for row in "${remuxes[@]}"; do
  IFS='|' read -r name codecs encoders <<<"$row"
  begin "remux of $codecs in ${name##*.}"
  read -r -a encoder_args <<<"$encoders"
  SVT_LOG=1 ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 1 "${encoder_args[@]}" "$name" 2>/dev/null
  capmux remux "$name" "$name.mp4"
  check "status 0" is "$status" 0
  check "summary" is "$(first_line "$out")" "remuxed $name into $name.mp4"
  check "$codecs" is "$(streams "$name.mp4")" "$codecs"
  check "every video packet" is "$(packets "$name.mp4" video)" "$(packets "$name" video)"
  [ "$codecs" = hevc ] || check "every audio packet" is "$(packets "$name.mp4" audio)" "$(packets "$name" audio)"
  check "no dump left" absent "$name.mp4.midx"
  end
done

# --- Ctrl-C: a clean stop ---------------------------------------------------------------

begin "Ctrl-C stops a recording and finishes the file"
start_capmux record Unterbrochen-録.mp4 --type SMP4 --seconds 60 --size 160x120 --realtime
wait_for_size Unterbrochen-録.exf 600
kill -INT "$pid"
finish_capmux
check "status 0" is "$status" 0
check "stopped early" is "$(first_line "$out")" "stopped early, recorded Unterbrochen-録.mp4"
check "well short of 60 s" positive "$(awk '/^  type / { print ($5 < 30) }' <<<"$out")"
check "plays with H.264 and AAC" is "$(streams Unterbrochen-録.mp4)" "h264,aac"
check "every video sample" is "$(packets Unterbrochen-録.mp4 video)" "$(summary_count video)"
check "no dump left" absent Unterbrochen-録.mp4.midx
check "no side file left" absent Unterbrochen-録.exf
end

# --- A crash, then repair -------------------------------------------------------------------

cut=Abgebrochen-録.mp4
begin "a recording killed midway is cut off"
start_capmux record "$cut" --type SMP4 --seconds 60 --size 160x120 --realtime
wait_for_size Abgebrochen-録.exf 1200
kill -KILL "$pid"
finish_capmux
check "the dump is there" present "$cut.midx"
# Copies for the scan below, one a folder deeper.
mkdir -p Ordner-ü/Tag-1
for folder in Ordner-ü Ordner-ü/Tag-1; do cp "$cut" "$cut.midx" Abgebrochen-録.exf "$folder/"; done
capmux info "$cut" --json
check "info status 0" is "$status" 0
check "does not play" is "$(json .playable)" false
check "no tracks" is "$(json '.tracks | length')" 0
check "dump present" is "$(json .dump.present)" true
check "side file present" is "$(json .side_file.present)" true
end

begin "events of the cut-off side file"
capmux events Abgebrochen-録.exf --json
check "status 0" is "$status" 0
check "from the side file" is "$(json .source)" side-file
check "no index" is "$(json .complete)" false
check "events" positive "$(json '.events | length')"
side_events=$(jq -c .events <<<"$out")
side_count=$(json '.events | length')
end

begin "repair of the cut-off recording"
capmux repair "$cut"
check "status 0" is "$status" 0
check "what it found" has "$(first_line "$out")" "$cut: "
check "two tracks and every event recovered" has "$out" "recovered: 2 tracks,"
check "the count of events" has "$out" ", $side_count events"
check "dump removed" absent "$cut.midx"
check "side file removed" absent Abgebrochen-録.exf
check "H.264 and AAC" is "$(streams "$cut")" "h264,aac"
check "video packets" positive "$(packets "$cut" video)"
check "audio packets" positive "$(packets "$cut" audio)"
capmux events "$cut" --json
check "events now in the box, complete" is "$(json .complete)" true
check "the side file's events" is "$(jq -c .events <<<"$out")" "$side_events"
end

# The folder in Windows form, as a user types it: Z: is Wine's drive for /.
begin "repair --scan of a Windows folder"
capmux repair --scan "Z:${work//\//\\}\\Ordner-ü"
check "status 0" is "$status" 0
check "both repaired" has "$out" "2 of 2 recordings play"
check "the deeper one by its Windows path" has "$out" 'Ordner-ü\Tag-1\Abgebrochen-録.mp4: '
for folder in Ordner-ü Ordner-ü/Tag-1; do
  check "$folder: dump removed" absent "$folder/$cut.midx"
  check "$folder: plays" is "$(streams "$folder/$cut")" "h264,aac"
done
end

# --- Errors: one line on standard error, the documented status ----------------------------------

# status | stderr line starts with | arguments
errors=(
  "1|capmux: cannot open Fehlt-ü.mp4: No such file or directory|info Fehlt-ü.mp4"
  "1|capmux: cannot write Kein-Ordner/x.mp4: No such file or directory|record Kein-Ordner/x.mp4 --seconds 0.1"
  "1|capmux: the output Eingang-ü.mkv is the input|remux Eingang-ü.mkv Eingang-ü.mkv"
  "1|capmux: cannot encode HEVC: encoder not available: libx265|record Ohne-Kodierer.mp4 --video hevc"
  "1|capmux: Ordner-ü is a directory, not a file|events Ordner-ü"
  "2|capmux: --fps needs a whole number from 1 to 240, not '0'|record x.mp4 --fps 0"
  "2|capmux: unknown command 'frobnicate'|frobnicate"
)
for row in "${errors[@]}"; do
  IFS='|' read -r expected line arguments <<<"$row"
  read -r -a args <<<"$arguments"
  begin "capmux $arguments fails"
  size_before=$(stat -c %s Eingang-ü.mkv 2>/dev/null)
  capmux "${args[@]}"
  check "status $expected" is "$status" "$expected"
  check "one line on standard error" one_line "$err"
  check "the reason" has "$err" "$line"
  check "nothing on standard output" is "$out" ""
  [ "${args[0]}" = remux ] && check "the input untouched" is "$(stat -c %s Eingang-ü.mkv)" "$size_before"
  [ "${args[0]}" = record ] && check "no output made" absent "${args[1]}"
  end
done

echo "windows tool test: $((SECONDS - started)) s in $work"
echo "gtest: $passed passed, $failed failed" | tee "$summary"
if ((failed == 0)); then
  cd / && rm -rf "$work"
  exit 0
fi
echo "windows tool test: the files are kept in $work"
exit 1
