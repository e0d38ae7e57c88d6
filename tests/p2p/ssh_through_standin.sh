#!/usr/bin/env bash
# OpenSSH ssh reaches the stand-in machine's sshd over QUIC, with tovira-dial
# as its ProxyCommand, logs in with a certificate signed by the machine's key
# and runs a command; the stand-in then reports the close with code 0, "done".
# Usage: ssh_through_standin.sh <tovira-standin> <tovira-dial>
set -euo pipefail
standin=$1
dial=$2
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/sbin/sshd ]; then
  echo "needs root and /usr/sbin/sshd; skipping"
  exit 77
fi
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$standin" --key "$work/machine_ed25519" --listen 127.0.0.1:0 >"$work/standin.out" 2>"$work/standin.err" &
pid=$!
for _ in $(seq 100); do
  [ -s "$work/standin.out" ] && break
  sleep 0.05
done
read -r id addr <"$work/standin.out"
[ ${#id} -eq 64 ] || { echo "no endpoint id from the stand-in"; cat "$work/standin.err"; exit 1; }

ssh-keygen -q -t ed25519 -N '' -C user -f "$work/user"
ssh-keygen -q -s "$work/machine_ed25519" -I e2e -n root -V -5m:+1h "$work/user.pub"

ssh_to() {
  timeout 60 ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o IdentitiesOnly=yes -i "$work/user" \
    -o ProxyCommand="$dial $1 $addr --limit-ms 5000" root@machine "$2"
}

out=$(ssh_to "$id" 'echo "hello $((6 * 7))"')
[ "$out" = "hello 42" ] || { echo "unexpected output: $out"; cat "$work/standin.err"; exit 1; }

# The same key signed by another CA is refused by sshd.
ssh-keygen -q -t ed25519 -N '' -f "$work/other_ca"
ssh-keygen -q -s "$work/other_ca" -I e2e -n root -V -5m:+1h "$work/user.pub"
if ssh_to "$id" true 2>/dev/null; then echo "a certificate from another CA logged in"; exit 1; fi

for _ in $(seq 100); do
  grep -q "^closed " "$work/standin.out" && break
  sleep 0.05
done
grep -q "^closed [0-9a-f]\{64\} tovira-ssh/0: code 0 reason \"done\"$" "$work/standin.out" ||
  { echo "stand-in did not see the close:"; cat "$work/standin.out"; exit 1; }

# A dial to another id at the stand-in's address is refused: its key is not that id.
other=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
if err=$("$dial" "$other" "$addr" --limit-ms 3000 </dev/null 2>&1); then echo "impostor accepted"; exit 1; fi
case "$err" in
  *"the peer's key is not the endpoint id dialled"*) ;;
  *) echo "unexpected dial error: $err"; exit 1 ;;
esac
echo "ssh through the stand-in: ok"
