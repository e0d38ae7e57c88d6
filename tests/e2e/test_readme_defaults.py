"""The relay as the README starts it: state in /var/lib/tovira-relay and SSH
on port 2222 (on the loopback address here), taking an OpenSSH login."""

import os
import socket
import subprocess
import unittest

import jump_support as js
import relay_harness

DEFAULT_STATE = "/var/lib/tovira-relay"


def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


@unittest.skipUnless(os.geteuid() == 0, "the default state directory needs root")
class ReadmeDefaultsTest(unittest.TestCase):
    def test_enroll_login_with_defaults(self):
        if not port_free(2222):
            self.skipTest("port 2222 is taken")
        work = js.Work()
        try:
            key = os.path.join(work.dir, "user")
            js.keygen("-t", "ed25519", "-N", "", "-f", key)
            relay = js.LoggedRelay(state=DEFAULT_STATE, listen="127.0.0.1:2222")
            with relay:
                info = relay.startup()
                self.assertTrue(os.path.exists(os.path.join(DEFAULT_STATE, "host_ed25519")))
                self.assertEqual(relay.port, 2222)
                done = subprocess.run(
                    ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                     "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes",
                     "-i", key, "-p", "2222", "enroll@127.0.0.1", "hello"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                # Logged in: a plain command gets the jump-host banner and status 1.
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stdout.startswith(b"tovira-relay: this is a jump host.\r\n"), done.stdout)
                self.assertIn(f"jh@{info['public']} ".encode(), done.stdout)
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
