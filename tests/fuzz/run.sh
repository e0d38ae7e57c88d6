#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a fixed number
# of inputs from its checked-in seed corpus. A crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/quiet-build.sh
runs="${TOVIRA_FUZZ_RUNS:-50000}"
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Asan \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DTOVIRA_FUZZ=ON >/dev/null
quiet_build "$dir" "the fuzz targets (clang)" --target fuzz_targets -j "$(nproc)"
for name in control_reply enroll_token enroll_path; do
  # New inputs go to a scratch copy, so the checked-in corpus stays as it is.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp tests/fuzz/corpus/"$name"/* "$work"/
  echo "fuzz_$name: $runs runs"
  "$dir/tests/fuzz/fuzz_$name" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 "$work" 2>"$work.log" || {
    tail -n 60 "$work.log"
    exit 1
  }
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
  trap - EXIT
done
