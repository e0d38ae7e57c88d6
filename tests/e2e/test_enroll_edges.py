"""Enrollment from a hostile machine, whose texts neither break out of the
exec'd script nor reach the user's terminal with control characters, and
the full enrollment loop through a relay whose public name is an IPv6
literal."""

import os
import subprocess
import unittest

import enroll_support as es
import jump_support as js


# Texts a hostile machine chooses: terminal controls (C0, DEL, C1) and, in
# its ssh_config, lines that would end a here-document with a fixed marker.
CONTROLS = "\x1b]0;owned\x07\x1b[2J\r\x7f\u009b31m"
SHOWN = rb"\x1b]0;owned\x07\x1b[2J\x0d\x7f\u{9b}31m"
BREAKOUT = ("TOVIRA_EOF\ntouch ~/pwned\necho pwned\n'TOVIRA_EOF'\n$(touch ~/pwned-2) `touch ~/pwned-3`\n"
            "TOVIRA_EOF_\n")


@unittest.skipUnless(js.can_run_sshd(), "needs root, /usr/sbin/sshd and the stand-in")
class HostileMachineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.signing = js.StandIn(cls.work.dir, name="hostile", switches=(
            "--hostname", f"Build-01.example{CONTROLS}.org", "--key-id", f"key{CONTROLS}",
            "--extra-config", BREAKOUT))
        cls.rejecting = js.StandIn(cls.work.dir, name="hostile-rejecting", switches=(
            "--fault", "rejected", "--rejected-reason", f"no{CONTROLS}"))
        cls.refusing = js.StandIn(cls.work.dir, name="hostile-refusing", switches=(
            "--fault", "error", "--error-message", f"no{CONTROLS}"))
        cls.user = es.UserSide(cls.work.dir)
        cls.config = cls.user.config

    @classmethod
    def tearDownClass(cls):
        cls.user.stop()
        for machine in (cls.signing, cls.rejecting, cls.refusing):
            machine.stop()
        cls.work.cleanup()

    def run_client(self, *args):
        return subprocess.run([*args[:1], "-F", self.config, *args[1:]], capture_output=True, timeout=120)

    def test_script_writes_the_machine_config_and_runs_nothing_else(self):
        token = self.signing.token()
        done = self.run_client("ssh", "enroll@127.0.0.1", token)
        self.assertEqual(done.returncode, 0, done.stderr)
        served = os.path.join(self.work.dir, "served-config")
        fetched = self.run_client("scp", "-O", f"enroll@127.0.0.1:{token}/config", served)
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        with open(served, "rb") as f:
            machine_config = f.read()
        self.assertTrue(machine_config.endswith(BREAKOUT.encode()))
        for shell in es.shells():
            with self.subTest(shell=shell):
                sh, home = es.run_script(self.work.dir, done.stdout, shell)
                self.assertEqual(sh.returncode, 0, sh.stderr)
                self.assertEqual(sh.stdout, b"ready: ssh build-01.tovira\n")
                self.assertEqual(sh.stderr, b"")
                self.assertEqual(es.tree(home), es.installed("build-01"))
                with open(os.path.join(home, ".ssh", "tovira", "build-01", "config"), "rb") as f:
                    self.assertEqual(f.read(), machine_config)

    def test_hostname_and_key_id_in_the_notice(self):
        token = self.signing.token()
        for mode in ("-O", "-s"):  # the classic protocol and SFTP
            with self.subTest(mode=mode):
                target = os.path.join(self.work.dir, f"notice{mode}")
                done = self.run_client("scp", mode, "-r", f"enroll@127.0.0.1:{token}", target)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"enrolled on Build-01.example" + SHOWN + b".org\x1b[0m\n", done.stderr)
                self.assertIn(b"key key" + SHOWN + b"  \xc2\xb7", done.stderr)
                # The relay's styles are the only escape sequences left.
                self.assertNotIn(b"\x07", done.stderr)
                self.assertNotIn(b"\x1b]", done.stderr)
                self.assertNotIn(b"\x1b[2J", done.stderr)
                self.assertNotIn(b"\xc2\x9b", done.stderr)

    def test_refusal_texts_over_exec_and_scp(self):
        for machine, text in ((self.rejecting, b"the machine refused the token: no"),
                              (self.refusing, b"the machine refused to sign the key: no")):
            token = machine.token()
            with self.subTest(text=text):
                done = self.run_client("ssh", "enroll@127.0.0.1", token)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, b"tovira-relay: " + text + SHOWN + b"\n")
                done = self.run_client("scp", "-O", "-r", f"enroll@127.0.0.1:{token}",
                                       os.path.join(self.work.dir, "refused"))
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"tovira-relay: " + text + SHOWN + b"\n", done.stderr)
                self.assertNotIn(b"\x1b", done.stderr)


@unittest.skipUnless(js.can_run_sshd(), "needs root, /usr/sbin/sshd and the stand-in")
class Ipv6PublicNameTest(unittest.TestCase):
    """The whole loop through a relay whose public name is an IPv6 literal."""

    def setUp(self):
        self.work = js.Work()
        self.addCleanup(self.work.cleanup)
        self.machine = js.StandIn(self.work.dir, switches=("--hostname", "v6box"))
        self.addCleanup(self.machine.stop)
        user = es.UserSide(self.work.dir, "::1")
        self.addCleanup(user.stop)
        self.key, self.port, self.known_hosts, self.config = user.key, user.port, user.known_hosts, user.config

    def test_enroll_and_log_in(self):
        self.assertTrue(self.known_hosts.startswith(f"[::1]:{self.port} ssh-ed25519 "), self.known_hosts)
        token = self.machine.token()
        done = subprocess.run(["ssh", "-F", self.config, "enroll@::1", token], capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        sh, home = es.run_script(self.work.dir, done.stdout)
        self.assertEqual(sh.returncode, 0, sh.stderr)
        machine_dir = os.path.join(home, ".ssh", "tovira", "v6box")
        with open(os.path.join(machine_dir, "known_hosts")) as f:
            self.assertEqual(f.read().splitlines()[-1], self.known_hosts)
        with open(os.path.join(machine_dir, "config")) as f:
            self.assertIn(f"    ProxyJump jh@[::1]:{self.port}\n", f.read())
        loop = es.log_in_with_installed_config(home, "v6box", self.key)
        self.assertEqual(loop.returncode, 0, loop.stderr)
        self.assertEqual(loop.stdout, b"on-the-machine\n")


if __name__ == "__main__":
    unittest.main()
