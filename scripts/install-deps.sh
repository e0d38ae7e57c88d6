#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing tovira-relay need.
# Usage: scripts/install-deps.sh [--test]
#   without flags: what building and running the relay needs
#   --test:        also the real clients, servers and tools the test suite drives
# Idempotent and quiet when everything is already present.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libfmt-dev libcli11-dev libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libcurl4-openssl-dev ca-certificates
  libgtest-dev libgmock-dev
)
test_pkgs=(
  openssh-client openssh-server putty-tools openssl
  python3 python3-asyncssh python3-paramiko dropbear-bin
  clang libclang-rt-14-dev
  curl nginx chromium
  iproute2 procps
)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
