#!/usr/bin/env bash
# The benchmarks: installs what is missing, builds capmux optimised with its
# benchmarks, then runs the sink benchmark (capmux beside libavformat's mov
# muxer and plain write(); arguments go to it, see bench/sink_bench.cc) and
# the micro-benchmarks. The first run encodes the workload and caches it in
# build-bench/cache. Every run's figures go to build-bench/bench.json and the
# plots made from them to build-bench/plots/ (scripts/plot-bench.py). Not
# part of the tests: a full run takes about half an hour and wants several GB free
# in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh libbenchmark-dev python3-matplotlib
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCAPMUX_BUILD_TESTS=OFF -DCAPMUX_BUILD_TOOLS=OFF \
  -DCAPMUX_BUILD_BENCH=ON
cmake --build build-bench -j "$(nproc)"

./build-bench/bench/capmux_sink_bench --cache build-bench/cache --json build-bench/bench.json "$@"
/usr/bin/python3 scripts/plot-bench.py build-bench/bench.json build-bench/plots
./build-bench/bench/capmux_micro_bench
