#!/usr/bin/env bash
# The main job: installs what is missing, builds capmux and its command-line
# tool, records a 10-second synthetic screen recording with input events
# (H.264 + AAC + keyboard, mouse and marker events) through the public
# interface, then shows what the file holds.
#
# It shares build/ with scripts/test.sh: the same build type, and no option
# turned off there (CMake's cache would keep it for the tests), so either
# script can run first. Only the tool and what it needs are built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPMUX_BUILD_TOOLS=ON
cmake --build build -j "$(nproc)" --target capmux_tool

output="build/demo.mp4"
./build/tools/capmux record "$output" --type SMP4 --seconds 10
echo
./build/tools/capmux info "$output"
