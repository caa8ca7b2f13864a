#!/usr/bin/env bash
# The main job: installs what is missing, builds capmux and its command-line
# tool, records a 10-second synthetic screen recording with input events
# (H.264 + AAC + keyboard, mouse and marker events) through the public
# interface, then shows what the file holds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCAPMUX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

output="build/demo.mp4"
./build/tools/capmux record "$output" --type SMP4 --seconds 10
echo
./build/tools/capmux info "$output"
