"""Enrollment through the relay with the OpenSSH tools: scp in its classic
protocol, the exec'd script piped into sh, the error texts of a refusing
machine, one question to the machine per token and connection, and the full
loop of logging in to the machine with the served certificate."""

import os
import re
import subprocess
import unittest

import enroll_support as es
import jump_support as js


class FaultyStandIn(js.StandIn):
    """A stand-in started with extra switches."""

    def __init__(self, work, name, *switches):
        super().__init__(work, name=name, switches=("--hostname", "Build-01.example.org", *switches))

    def requests(self):
        return len(re.findall(r"(?m)^enroll request \d+$", self.output()))


@unittest.skipUnless(js.can_run_sshd(), "needs root, /usr/sbin/sshd and the stand-in")
class EnrollTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.machine = FaultyStandIn(cls.work.dir, "good")
        cls.refusing = FaultyStandIn(cls.work.dir, "refusing", "--fault", "error")
        cls.user = es.UserSide(cls.work.dir)
        cls.key, cls.config = cls.user.key, cls.user.config

    @classmethod
    def tearDownClass(cls):
        cls.user.stop()
        cls.machine.stop()
        cls.refusing.stop()
        cls.work.cleanup()

    def scp(self, *args):
        return subprocess.run(["scp", "-F", self.config, *args], capture_output=True, timeout=120)

    def exec_token(self, token):
        return subprocess.run(["ssh", "-F", self.config, "enroll@127.0.0.1", token], capture_output=True,
                              timeout=120)

    def test_classic_scp_directory_and_certificate_alone(self):
        token = self.machine.token()
        before = self.machine.requests()
        target = os.path.join(self.work.dir, "scp-dir")
        done = self.scp("-O", "-r", f"enroll@127.0.0.1:{token}", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(target)), sorted(es.FILES))
        self.assertIn(b"enrolled on Build-01.example.org", done.stderr)
        self.assertIn(b"ssh build-01.tovira", done.stderr)
        # Three files on one connection: the machine was asked once.
        self.assertEqual(self.machine.requests(), before + 1)
        with open(os.path.join(target, "cert.pub")) as f:
            cert = f.read()
        self.assertTrue(cert.startswith("ssh-ed25519-cert-v01@openssh.com "))

        alone = os.path.join(self.work.dir, "cert-alone")
        done = self.scp("-O", f"enroll@127.0.0.1:{token}", alone)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(alone) as f:
            self.assertEqual(f.read().split()[0], "ssh-ed25519-cert-v01@openssh.com")
        self.assertIn(b"that was only the certificate", done.stderr)
        self.assertEqual(self.machine.requests(), before + 2)

    def test_sftp_mode_scp_and_sftp(self):
        token = self.machine.token()
        before = self.machine.requests()
        target = os.path.join(self.work.dir, "sftp-dir")
        done = self.scp("-r", f"enroll@127.0.0.1:{token}", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(target)), sorted(es.FILES))
        self.assertEqual(self.machine.requests(), before + 1)

        got = os.path.join(self.work.dir, "sftp-config")
        done = subprocess.run(["sftp", "-F", self.config, "-b", "-", "enroll@127.0.0.1"],
                              input=f"ls {token}\nget {token}/config {got}\n".encode(), capture_output=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in es.FILES:
            self.assertIn(name.encode(), done.stdout)
        with open(got) as f, open(os.path.join(target, "config")) as g:
            self.assertEqual(f.read(), g.read())

    def test_script_installs_and_the_served_config_logs_in(self):
        token = self.machine.token()
        done = self.exec_token(token)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        sh, home = es.run_script(self.work.dir, done.stdout)
        self.assertEqual(sh.returncode, 0, sh.stderr)
        self.assertEqual(sh.stdout, b"ready: ssh build-01.tovira\n")
        self.assertEqual(es.tree(home), es.installed("build-01"))
        with open(os.path.join(home, ".ssh", "config")) as f:
            self.assertEqual(f.read(), "Include ~/.ssh/tovira/*/config\n")

        loop = es.log_in_with_installed_config(home, "build-01", self.key)
        self.assertEqual(loop.returncode, 0, loop.stderr)
        self.assertEqual(loop.stdout, b"on-the-machine\n")

    def test_machine_error_reaches_scp_and_exec(self):
        token = self.refusing.token()
        done = self.exec_token(token)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, b"tovira-relay: the machine refused to sign the key: signing is switched off\n")

        done = self.scp("-O", "-r", f"enroll@127.0.0.1:{token}", os.path.join(self.work.dir, "refused"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"tovira-relay: the machine refused to sign the key: signing is switched off", done.stderr)

    def test_expired_token_over_exec(self):
        done = self.exec_token(self.machine.token("--expires-in", "-10"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"tovira-relay: this enrollment token has expired; run `tovira enroll` on "
                                      b"the machine again\n")


if __name__ == "__main__":
    unittest.main()
