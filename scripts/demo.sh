#!/usr/bin/env bash
# The main job: installs what is missing, builds capmux and records a short
# synthetic screen recording (H.264 + AAC) through the public interface,
# then shows what a player finds in it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCAPMUX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

output="build/demo.mp4"
./build/examples/capmux_record_demo "$output" 5
# What a player sees in the finished file.
ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels,nb_frames,duration \
  -of default=noprint_wrappers=1 "$output"
