#!/usr/bin/python3
"""The enrollment tree through the real OpenSSH sftp client: list a token,
fetch its three files, see the notice once, and get permission errors for a
refused token and for listing the root. Runs over pipes (sftp -D) against
the tree on standard input and output, and, when a second program is given,
over SSH against our own server's session channels.

usage: sftp_e2e.py STDIO_PROGRAM [SSH_SERVER_PROGRAM]"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

STDIO_PROGRAM = None
SSH_SERVER = None
TOKEN = "tovira" + "a" * 40
REFUSED = "tovira" + "b" * 40


class TreeCases:
    """The cases; a subclass says how the client reaches the tree."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.files = os.path.join(cls.tmp.name, "files")
        os.mkdir(cls.files)
        rng = random.Random(7)
        cls.contents = {
            "cert.pub": b"ssh-ed25519-cert-v01@openssh.com AAAAC3NzaC1lZDI1NTE5 enroll\n",
            # Larger than the client's read size, so it takes several reads.
            "known_hosts": bytes(rng.randrange(256) for _ in range(100_000)) + b"\n",
            "config": b"Host box.tovira\n  ProxyJump enroll@relay\n",
        }
        for name, data in cls.contents.items():
            with open(os.path.join(cls.files, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)

    def sftp(self, commands):
        batch = os.path.join(self.dir, "batch")
        with open(batch, "w") as f:
            f.write("\n".join(commands) + "\n")
        return subprocess.run(["sftp", "-b", batch] + self.client_args(), cwd=self.dir,
                              capture_output=True, timeout=60)

    def test_list_and_get_all_three(self):
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        r = self.sftp([f"ls -1 /{TOKEN}", f"ls -l /{TOKEN}"]
                      + [f"get /{TOKEN}/{n} out/{n}" for n in self.contents]
                      + [f"get /{TOKEN}/cert.pub out/again"])
        self.assertEqual(r.returncode, 0, r.stderr)
        stdout = r.stdout.decode()
        for name in self.contents:
            self.assertIn(f"/{TOKEN}/{name}\n", stdout)
        self.assertIn(f"-rw------- 0 0 0 {len(self.contents['known_hosts'])} Jan 01 1970 00:00 known_hosts",
                      stdout)
        for name, data in self.contents.items():
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(r.stderr.count(b"enrollment notice\n"), 1, r.stderr)

    def test_refused_token_and_root(self):
        # The client reports a refused stat before a get as "not found"; its
        # realpath (cd) and the root's opendir show the refusal itself.
        r = self.sftp([f"-get /{REFUSED}/cert.pub x", f"-cd /{REFUSED}", "-ls /", f"get /{TOKEN}/nothing y"])
        self.assertNotEqual(r.returncode, 0)
        err = r.stderr.decode()
        self.assertEqual(err.count("Permission denied"), 2, err)
        self.assertIn(f"realpath /{REFUSED}: Permission denied", err)
        self.assertIn('readdir("/"): Permission denied', err)
        self.assertIn(f'"/{TOKEN}/nothing" not found', err)
        self.assertNotIn("credential unknown", err)
        self.assertNotIn("enrollment notice", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x")))

    def test_writing_is_refused(self):
        r = self.sftp([f"-put {self.files}/config /{TOKEN}/config", f"-rm /{TOKEN}/config",
                       f"-mkdir /{TOKEN}/d", f"-rename /{TOKEN}/config /{TOKEN}/c2"])
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode()
        self.assertIn("Permission denied", err)  # put: open with write and create
        self.assertGreaterEqual(err.count("Operation unsupported"), 3, err)


class OverPipes(TreeCases, unittest.TestCase):
    def client_args(self):
        return ["-D", f"{STDIO_PROGRAM} {TOKEN} {self.files}"]


class OverSsh(TreeCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SSH_SERVER:
            raise unittest.SkipTest("no SSH server program given")
        super().setUpClass()
        cls.key = os.path.join(cls.tmp.name, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.key], check=True)
        cls.server = subprocess.Popen([SSH_SERVER, TOKEN, cls.files], stdout=subprocess.PIPE)
        line = cls.server.stdout.readline().decode()
        if not line.startswith("PORT "):
            cls.server.kill()
            raise RuntimeError(f"server did not start: {line!r}")
        cls.port = line.split()[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        super().tearDownClass()

    def client_args(self):
        return ["-F", "/dev/null", "-i", self.key, "-P", self.port,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "enroll@127.0.0.1"]


if __name__ == "__main__":
    STDIO_PROGRAM = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SSH_SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
