#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways:
#   build/       the whole suite
#   build-asan/  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (leak checks on)
#   build-tsan/  the threaded tests under ThreadSanitizer
#   build-fuzz/  the libFuzzer targets (clang, ASan + UBSan), each for a bounded time; being
#                clang, it also checks the thread-safety annotations: a violation fails the build
#   build-win/   the Windows x64 build (mingw-w64, FFmpeg cross-built from Debian's source
#                and cached outside the clone), its tests run under Wine
# The last line sums up every run; a Windows test counts each test case of its
# program, read from the program's XML report.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1
# The readers' node packages, into their cache outside the clone; on failure
# the readers' tests try again and fail alone.
bash tests/readers/install-npm-packages.sh >/dev/null || echo "the readers' node packages could not be installed"

jobs=$(nproc)
total_passed=0
total_failed=0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# suite NAME DIR CMAKE-ARGS...
suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name ==="
  if ! cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || ! cmake --build "$dir" -j "$jobs"; then
    cat "$dir.configure.log" 2>/dev/null | tail -20
    echo "$name: build failed"
    total_failed=$((total_failed + 1))
    return
  fi
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) | tee "$dir/ctest.log"
  local summary
  summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$dir/ctest.log" | tail -1)
  if [ -z "$summary" ]; then
    echo "$name: no test summary"
    total_failed=$((total_failed + 1))
    return
  fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  total_passed=$((total_passed + total - failed))
  total_failed=$((total_failed + failed))
}

# Every suite names each of the project's options (a later -D wins): CMake's
# cache keeps an option that is not given, so a folder configured otherwise
# before (build/ by scripts/demo.sh, or by hand) would build something else.
defaults=(-DCAPMUX_BUILD_TESTS=ON -DCAPMUX_BUILD_EXAMPLES=ON -DCAPMUX_BUILD_TOOLS=ON -DCAPMUX_BUILD_BENCH=OFF
  -DCAPMUX_SANITIZE= -DCAPMUX_THREAD_TESTS_ONLY=OFF -DCAPMUX_BUILD_FUZZERS=OFF)

mkdir -p build build-asan build-tsan build-fuzz
suite "tests" build "${defaults[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite "tests under AddressSanitizer + UndefinedBehaviorSanitizer" build-asan "${defaults[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCAPMUX_SANITIZE=address,undefined -DCAPMUX_BUILD_EXAMPLES=OFF
suite "threaded tests under ThreadSanitizer" build-tsan "${defaults[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPMUX_SANITIZE=thread -DCAPMUX_THREAD_TESTS_ONLY=ON
suite "fuzzing" build-fuzz "${defaults[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCAPMUX_SANITIZE=address,undefined -DCAPMUX_BUILD_FUZZERS=ON -DCAPMUX_BUILD_TESTS=OFF -DCAPMUX_BUILD_EXAMPLES=OFF

# The Windows build: the same source cross-built, its test programs run under
# Wine, one ctest test per program, each judged by its XML report.
win_suite() {
  local dir=build-win prefix
  echo "=== Windows tests under Wine ==="
  if ! bash scripts/install-win-deps.sh || ! prefix=$(bash scripts/build-win-ffmpeg.sh --print-prefix test); then
    echo "Windows: the cross toolchain or FFmpeg for Windows could not be built"
    total_failed=$((total_failed + 1))
    return
  fi
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" "${defaults[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCAPMUX_FFMPEG_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPMUX_BUILD_TOOLS=ON \
    -DCAPMUX_BUILD_EXAMPLES=OFF >"$dir.configure.log" 2>&1 || ! cmake --build "$dir" -j "$jobs"; then
    tail -20 "$dir.configure.log"
    echo "Windows: build failed"
    total_failed=$((total_failed + 1))
    return
  fi
  find "$dir/tests" -name '*.xml.summary' -delete
  (cd "$dir" && ctest --output-on-failure --timeout 1800) | tee "$dir/ctest.log"
  local programs summaries=0 passed failed
  programs=$(grep -cE "^ *[0-9]+/[0-9]+ Test +#" "$dir/ctest.log")
  for summary in "$dir"/tests/*.xml.summary; do
    [ -f "$summary" ] || continue
    summaries=$((summaries + 1))
    passed=$(sed -E 's/gtest: ([0-9]+) passed, ([0-9]+) failed/\1/' "$summary")
    failed=$(sed -E 's/gtest: ([0-9]+) passed, ([0-9]+) failed/\2/' "$summary")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
  done
  # A program that left no summary at all failed as a whole.
  if [ "$summaries" -lt "$programs" ]; then total_failed=$((total_failed + programs - summaries)); fi
}
win_suite

echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
