#!/usr/bin/env bash
# Installs what the tests need, checks the sources for the coroutine shapes
# that g++ 12 miscompiles, builds the project with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
python3 scripts/check-coroutine-shapes.py
jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
# libFuzzer targets, built with clang, each for a short fixed number of runs.
bash tests/fuzz/run.sh
