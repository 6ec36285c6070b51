#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOVERRA_TEST_SWITCHES=ON -DNOVERRA_WERROR=ON
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DNOVERRA_SANITIZE=ON -DNOVERRA_BENCH=OFF -DNOVERRA_TEST_SWITCHES=ON \
  -DNOVERRA_WERROR=ON
# Every fuzz target, briefly, over its corpus and the big inputs.
./scripts/fuzz.sh "${NOVERRA_FUZZ_SECONDS:-10}"
echo "all tests passed"
