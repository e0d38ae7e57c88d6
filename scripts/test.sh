#!/usr/bin/env bash
# Installs what the tests need, checks the sources for the coroutine shapes
# that g++ 12 miscompiles, builds the project with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and end-to-end). The
# builds show one progress line each; a build's log is printed only when it
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet-build.sh
bash scripts/install-deps.sh --test
python3 scripts/check-coroutine-shapes.py
jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan >/dev/null
quiet_build build/asan "tovira-relay and its tests (Asan)" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
# libFuzzer targets, built with clang, each for a short fixed number of runs.
bash tests/fuzz/run.sh
