#!/usr/bin/env bash
# Installs what the relay needs, builds it optimised and runs it with its
# defaults (SSH on 0.0.0.0:2222, state in /var/lib/tovira-relay). Extra
# arguments are passed to tovira-relay. The build shows one progress line;
# its log is printed only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet-build.sh
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIRA_BUILD_TESTS=OFF >/dev/null
quiet_build build/release "tovira-relay (Release)" -j "$(nproc)" --target tovira-relay
exec build/release/src/relay/tovira-relay "$@"
