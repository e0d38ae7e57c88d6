"""Jumps through the relay to the stand-in machine's sshd with the OpenSSH
client and with asyncssh: a command and file transfers end to end, the
host check, the forward limits, and the banner for shells and commands."""

import asyncio
import base64
import hashlib
import os
import re
import subprocess
import time
import unittest

import jump_support as js

BANNER = ("tovira-relay: this is a jump host.\r\n"
          "  ssh -J jh@{0} <endpoint-id>   with a tovira certificate, or\r\n"
          "  scp -r enroll@{0}:<token> ~/.ssh/tovira/<machine>   to fetch one (`tovira enroll` prints the exact "
          "command)\r\n")

# Big enough to cross many windows and QUIC flow-control updates, small
# enough for a sanitizer build on two cores.
TRANSFER_BYTES = 64 << 20

PEER = r"Some\(127\.0\.0\.1:\d+\)"


@unittest.skipUnless(js.can_run_sshd(), "needs root, /usr/sbin/sshd and the stand-in")
class JumpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.standin = js.StandIn(cls.work.dir)
        cls.user = js.UserKey(cls.work.dir, cls.standin.key)
        cls.relay = cls.start_relay()
        cls.config = js.ssh_config(cls.work.dir, cls.relay.port, cls.user)

    @classmethod
    def start_relay(cls, *args):
        relay = js.LoggedRelay(args=["--public", "relay.test:2222", *args],
                               env={"TOVIRA_RELAY_PEERS": f"{cls.standin.id}@{cls.standin.addr}"})
        relay.startup()
        return relay

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.standin.stop()
        cls.work.cleanup()

    def jump(self, command, relay=None, stdin=None, timeout=120):
        relay = relay or self.relay
        return subprocess.run([*js.ssh_args(self.config), "-J", f"jh@127.0.0.1:{relay.port}",
                               f"root@{self.standin.id}", command],
                              input=stdin, capture_output=True, timeout=timeout)

    def test_command_runs_on_the_machine(self):
        done = self.jump('echo "hello $((6 * 7))"')
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"hello 42\n")
        log = self.relay.wait_log(rf"{PEER}: forward to {self.standin.id} closed$")
        self.assertRegex(log, rf"(?m)INFO tovira_relay: {PEER}: certificate e2e for daemon {self.standin.id}$")
        self.assertRegex(log, rf"(?m)INFO tovira_relay: {PEER}: forwarding to {self.standin.id}$")
        # The machine saw the relay close the connection with code 0, "done".
        deadline = time.monotonic() + 10
        while "closed " not in self.standin.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertRegex(self.standin.output(), r'(?m)^closed [0-9a-f]{64} tovira-ssh/0: code 0 reason "done"$')

    def test_scp_and_large_transfers_arrive_intact(self):
        data = os.urandom(TRANSFER_BYTES)
        local = os.path.join(self.work.dir, "upload.bin")
        with open(local, "wb") as f:
            f.write(data)
        remote = os.path.join(self.work.dir, "remote.bin")
        done = subprocess.run(["scp", "-O", "-q", "-F", self.config, "-J", f"jh@127.0.0.1:{self.relay.port}",
                               local, f"root@{self.standin.id}:{remote}"], capture_output=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(remote, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        # The other way, as one stream through ssh.
        done = self.jump(f"cat {remote}", timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout), TRANSFER_BYTES)
        self.assertEqual(hashlib.sha256(done.stdout).digest(), hashlib.sha256(data).digest())

    def test_shell_and_plain_commands_get_the_banner(self):
        for label, extra, command in [("shell", ["-tt"], []), ("command", [], ["ls -l /"]),
                                      ("empty command", [], [" "])]:
            with self.subTest(label):
                done = subprocess.run([*js.ssh_args(self.config), *extra, "-p", str(self.relay.port),
                                       "jh@127.0.0.1", *command],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, BANNER.format("relay.test:2222").encode())

    def test_host_check_on_direct_tcpip(self):
        # A valid endpoint id that this connection has not proven.
        other_key = os.path.join(self.work.dir, "other_machine")
        js.keygen("-t", "ed25519", "-N", "", "-f", other_key)
        with open(other_key + ".pub") as f:
            other_id = base64.b64decode(f.read().split()[1])[-32:].hex()

        async def run():
            conn = await js.connect_with_cert(self.relay.port, self.user)
            async with conn:
                # Upper case with blanks: matched, dialled as the lower-case id.
                await js.expect_sshd(conn, f"  {self.standin.id.upper()}\t")
                with self.assertRaises(js.asyncssh.ChannelOpenError) as refused:
                    await js.open_forward(conn, other_id, 2222)
                self.assertEqual(refused.exception.code, 1)
                self.assertEqual(refused.exception.reason, "Administratively prohibited")

        js.run_async(run())
        log = self.relay.wait_log(rf"refused forward to {other_id}:2222")
        self.assertRegex(log, rf"(?m)WARN tovira_relay: {PEER}: refused forward to {other_id}:2222 "
                              r"\(not proven by certificate\)$")
        self.assertRegex(log, rf"(?m){PEER}: forwarding to {self.standin.id}$")
        self.assertNotIn(self.standin.id.upper(), log)

    def test_forward_limits(self):
        cases = [
            # (options, forwards that open, then refused)
            (["--per-ip", "2"], 2),
            (["--max-conns", "0"], 0),
            (["--per-ip", "0"], 0),
        ]
        for options, allowed in cases:
            with self.subTest(options=options):
                relay = self.start_relay(*options)
                try:
                    async def run():
                        first = await js.connect_with_cert(relay.port, self.user)
                        for _ in range(allowed):
                            await js.expect_sshd(first, self.standin.id)
                        # Ended forwards keep their slots while the connection lives,
                        # for this connection and for another one from the same address.
                        second = await js.connect_with_cert(relay.port, self.user)
                        for conn in (first, second):
                            with self.assertRaises(js.asyncssh.ChannelOpenError) as refused:
                                await js.open_forward(conn, self.standin.id)
                            self.assertEqual(refused.exception.code, 4)
                            self.assertEqual(refused.exception.reason, "Resource shortage")
                        first.close()
                        await first.wait_closed()
                        second.close()
                        await second.wait_closed()
                        if allowed:
                            # Both connections ended: their slots are back.
                            # The relay drops a handler just after the socket closes.
                            for attempt in range(40):
                                third = await js.connect_with_cert(relay.port, self.user)
                                async with third:
                                    try:
                                        await js.expect_sshd(third, self.standin.id)
                                    except js.asyncssh.ChannelOpenError:
                                        if attempt == 39:
                                            raise
                                        await asyncio.sleep(0.05)
                                        continue
                                    break
                    js.run_async(run())
                    self.assertNotIn("Resource", relay.log())
                finally:
                    relay.stop()


if __name__ == "__main__":
    unittest.main()
