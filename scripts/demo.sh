#!/usr/bin/env bash
# The main job: installs what is missing, builds capmux and records a short
# synthetic screen recording (H.264 + AAC) through the public interface.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCAPMUX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

output="build/demo.mp4"
./build/examples/capmux_record_demo "$output" 5
ls -l "$output"*
