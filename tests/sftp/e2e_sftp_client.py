#!/usr/bin/python3
"""The enrollment tree through the real OpenSSH sftp client (sftp -D, over
pipes, no SSH): list a token, fetch its three files, see the notice once, and
get permission errors for a refused token and for listing the root."""

import os
import random
import subprocess
import sys
import tempfile
import unittest

SERVER = None
TOKEN = "tovira" + "a" * 40
REFUSED = "tovira" + "b" * 40


class SftpClient(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.files = os.path.join(self.dir, "files")
        os.mkdir(self.files)
        rng = random.Random(7)
        self.contents = {
            "cert.pub": b"ssh-ed25519-cert-v01@openssh.com AAAAC3NzaC1lZDI1NTE5 enroll\n",
            # Larger than the client's read size, so it takes several reads.
            "known_hosts": bytes(rng.randrange(256) for _ in range(100_000)) + b"\n",
            "config": b"Host box.tovira\n  ProxyJump enroll@relay\n",
        }
        for name, data in self.contents.items():
            with open(os.path.join(self.files, name), "wb") as f:
                f.write(data)

    def tearDown(self):
        self.tmp.cleanup()

    def sftp(self, commands):
        batch = os.path.join(self.dir, "batch")
        with open(batch, "w") as f:
            f.write("\n".join(commands) + "\n")
        return subprocess.run(
            ["sftp", "-D", f"{SERVER} {TOKEN} {self.files}", "-b", batch],
            cwd=self.dir, capture_output=True, timeout=30)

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


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
