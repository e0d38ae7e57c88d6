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
# fuzz_one NAME [RUNS [MAX_LEN]]: runs one target from its seed corpus.
fuzz_one() {
  local name=$1 count=${2:-$runs} max_len=${3:-4096}
  # New inputs go to a scratch copy, so the checked-in corpus stays as it is.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp tests/fuzz/corpus/"$name"/* "$work"/
  echo "fuzz_$name: $count runs"
  "$dir/tests/fuzz/fuzz_$name" -runs="$count" -seed=1 -max_len="$max_len" -timeout=10 "$work" 2>"$work.log" || {
    tail -n 60 "$work.log"
    exit 1
  }
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
  trap - EXIT
}
for name in control_reply enroll_token enroll_path chunked_body; do
  fuzz_one "$name"
done
for name in ssh_identification ssh_kexinit ssh_messages; do
  fuzz_one "$name"
done
# Each input is decoded under every packet protection, and each finished key
# exchange costs a key agreement: fewer inputs for these two.
fuzz_one ssh_packet "$((runs / 5))"
fuzz_one ssh_kex "$((runs / 5))"
# Keys, certificates, private-key files and SFTP packets. The key seeds are
# files made with ssh-keygen, openssl and puttygen for this purpose (see
# corpus/README.md); key files are longer than the other inputs.
for name in key_blob key_text private_key sftp_packet; do
  fuzz_one "$name" "$runs" 8192
done
