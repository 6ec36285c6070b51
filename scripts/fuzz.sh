#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one:
# first once over inputs users really produce that are too big to keep in the
# repository (a 100 MB line, JSON nested a million levels deep), then fuzzing
# for SECONDS (default 60) from its corpus in fuzz/corpus/<target>.
# New corpus entries go to build-fuzz/corpus/<target>, never into the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
./scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNOVERRA_FUZZ=ON -DNOVERRA_WERROR=ON -DNOVERRA_TESTS=OFF -DNOVERRA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

big=build-fuzz/big-inputs
rm -rf "$big" && mkdir -p "$big"
# The producers below stop on a closed pipe by design.
set +o pipefail
head -c 1000000 /dev/zero | tr '\0' '[' > "$big/deep-array"
yes '{"a":' | head -n 1000000 | tr -d '\n' > "$big/deep-object"
{ printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mnem_search","arguments":{"query":"'
  head -c 100000000 /dev/zero | tr '\0' 'a'; printf '"}}}'; } > "$big/line-100mb"
printf '{"jsonrpc":"2.0","id":1e999999,"method":"ping"}' > "$big/number-out-of-range"
printf '\xff\xfe\x00{"jsonrpc":"2.0"\x00,"id":1}\xc3' > "$big/invalid-utf8-nul"
{ head -c 1000000 /dev/zero | tr '\0' '['; head -c 1000000 /dev/zero | tr '\0' ']'; } > "$big/deep-array-closed"
# Transcripts (a first byte of 0 keeps the file whole): one line of 100 MB
# before the lines that matter, a line nested a million levels deep, and times
# and numbers out of range.
{ printf '\0{"type":"user","message":{"content":"'; head -c 100000000 /dev/zero | tr '\0' 'b'
  printf '"}}\n{"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"content":"after"}}\n'
  printf '{"type":"summary","summary":"end"}\n'; } > "$big/transcript-line-100mb"
{ printf '\0{"type":"user","message":{"content":"deep"},"x":'
  head -c 1000000 /dev/zero | tr '\0' '['; head -c 1000000 /dev/zero | tr '\0' ']'; printf '}\n'; } > "$big/transcript-deep"
printf '\0{"type":"user","timestamp":"0000-01-01T00:00:00+23:59","n":1e999999,"i":123456789012345678901234567890,"message":{"content":"x"}}\n{"type":"ai-title","aiTitle":"t","timestamp":"9999-12-31T23:59:60-23:59"}\n' > "$big/transcript-out-of-range"
set -o pipefail

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run() {  # runs one fuzzer invocation; on failure shows its report and stops
  local log=$1; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzing FAILED: $*" >&2
    exit 1
  fi
}
for bin in build-fuzz/bin/*_fuzz; do
  name=$(basename "$bin")
  echo "== $name"
  mkdir -p "build-fuzz/corpus/$name" "fuzz/corpus/$name"
  run "build-fuzz/$name-big.log" "$bin" -rss_limit_mb=4096 "$big"/*
  run "build-fuzz/$name.log" "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 "build-fuzz/corpus/$name" "fuzz/corpus/$name"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/$name.log" || true
done
echo "fuzzing passed"
