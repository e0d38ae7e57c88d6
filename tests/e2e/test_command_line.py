"""The relay's command line as the process sees it: exit statuses, where help
and usage errors go, and that nothing is created before parsing succeeds."""

import os
import shutil
import tempfile
import unittest

import relay_harness as rh


class CommandLineExits(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="relay-cli-")
        self.state = os.path.join(self.tmp, "state")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_help_is_printed_on_standard_output_with_status_0(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                r = rh.run(["--state", self.state, flag])
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(
                    b"Stateless SSH jump host forwarding to tovira daemons over QUIC\n"), r.stdout)
                self.assertIn(b"--ai-max-inflight AI_MAX_INFLIGHT", r.stdout)
                self.assertEqual(r.stderr, b"")
                self.assertFalse(os.path.exists(self.state))

    def test_usage_errors_end_with_status_2(self):
        cases = [
            ["--version"],
            ["-V"],
            ["-s", self.state],
            ["extra-word"],
            ["--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"],
            ["--per-ip"],
            ["--per-ip", "1_000"],
            ["--max-conns", "18446744073709551616"],
            ["--ai-max-inflight", "-1"],
            ["--public", b"relay\xff"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = rh.run(["--state", self.state, *args])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertNotEqual(r.stderr, b"")
                self.assertFalse(os.path.exists(self.state))

    def test_largest_limit_is_accepted(self):
        # Parsing succeeds, so start-up goes on to the (failing) bind.
        r = rh.run(["--state", self.state, "--max-conns", "18446744073709551615", "--listen", "nocolon"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.startswith(b"Error: binding nocolon\n"), r.stderr)

    def test_state_path_need_not_be_utf8(self):
        state = os.path.join(os.fsencode(self.tmp), b"st\xffate")
        with rh.Relay(state=state) as relay:
            relay.startup()
            self.assertTrue(os.path.isfile(os.path.join(state, b"host_ed25519")))

    def test_environment_fallbacks_and_command_line_precedence(self):
        env = {"TOVIRA_RELAY_LISTEN": "nocolon", "TOVIRA_RELAY_PUBLIC": "envhost:2200",
               "TOVIRA_RELAY_STATE": self.state}
        with rh.Relay(env=env, state=None, listen="127.0.0.1:0") as relay:
            s = relay.startup()
            self.assertEqual(s["listen"], "127.0.0.1:0")
            self.assertEqual(s["public"], "envhost:2200")
            self.assertTrue(s["known_hosts"].startswith("[envhost]:2200 ssh-ed25519 "))
        # --state came from the harness; the variable's directory stayed untouched.
        self.assertFalse(os.path.exists(self.state))
        r = rh.run([], env=env)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"Error: binding nocolon\n"), r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.state, "host_ed25519")))


if __name__ == "__main__":
    unittest.main()
