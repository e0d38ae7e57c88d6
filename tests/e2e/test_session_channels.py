"""Exec requests on session channels, read the way the relay routes them:
the scp source side and enrollment tokens go to enrollment (logged with the
shortened text), everything else gets the jump-host banner and status 1."""

import os
import re
import subprocess
import unittest

import jump_support as js

BANNER_START = "tovira-relay: this is a jump host.\r\n"
TOKEN = "tovira" + "abcdefghijklmnopqrstuvwxyz234567" + "abcdefgh"  # looks like a token, 46 bytes


class SessionChannelsTest(unittest.TestCase):
    def test_exec_routes(self):
        work = js.Work()
        try:
            key_path = os.path.join(work.dir, "user")
            js.keygen("-t", "ed25519", "-N", "", "-f", key_path)
            banner_cases = ["ls -l", "", "   ", "SCP -f x", f"scp -t {TOKEN}", f"scp -ft {TOKEN}",
                            f"scp {TOKEN}", "scp -f", f"{TOKEN} extra"]
            # (command, log line after the peer)
            routed_cases = [
                (f"scp -f {TOKEN}", "scp  toviraabcdef\u2026"),
                (f"scp -r -f -- '{TOKEN}'", "scp -r toviraabcdef\u2026"),
                (f"scp -rf \"'{TOKEN}'\"", "scp -r toviraabcdef\u2026"),
                (f"  {TOKEN}\t", "exec enrollment toviraabcdef\u2026"),
            ]
            with js.LoggedRelay(args=["--public", "relay.test"]) as relay:
                relay.startup()

                def ssh(command):
                    return subprocess.run(
                        ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",
                         "-i", key_path, "-p", str(relay.port), "enroll@127.0.0.1", command],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

                for command in banner_cases:
                    with self.subTest(command=command):
                        done = ssh(command)
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertTrue(done.stdout.startswith(BANNER_START.encode()), done.stdout)
                        self.assertIn(b"jh@relay.test <endpoint-id>", done.stdout)
                for command, line in routed_cases:
                    with self.subTest(command=command):
                        done = ssh(command)
                        self.assertNotIn(BANNER_START.encode(), done.stdout)
                        relay.wait_log(r"(?m)INFO tovira_relay: Some\(127\.0\.0\.1:\d+\): " + re.escape(line) + "$")
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
