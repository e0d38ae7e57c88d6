"""The jump-host banner as the common SSH clients show it: OpenSSH, paramiko,
asyncssh, PuTTY's plink and dropbear's dbclient each log in as "enroll", ask
for a command or a shell (with or without a terminal) and get exactly the
banner and exit status 1. Clients that wait for the answer to their request
get channel success first; dbclient's guessed key-exchange packet is ignored;
paramiko asks for the authentication service again after a failed method."""

import asyncio
import os
import shutil
import subprocess
import unittest

import jump_support as js

PUBLIC = "relay.test"
BANNER = ("tovira-relay: this is a jump host.\r\n"
          f"  ssh -J jh@{PUBLIC} <endpoint-id>   with a tovira certificate, or\r\n"
          f"  scp -r enroll@{PUBLIC}:<token> ~/.ssh/tovira/<machine>   to fetch one "
          "(`tovira enroll` prints the exact command)\r\n").encode()

try:
    import paramiko
except ImportError:  # pragma: no cover
    paramiko = None


class ClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.key = os.path.join(cls.work.dir, "user")
        js.keygen("-t", "ed25519", "-N", "", "-C", "user", "-f", cls.key)
        cls.relay = js.LoggedRelay(args=["--public", PUBLIC])
        cls.info = cls.relay.startup()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.work.cleanup()

    def run_client(self, argv, timeout=60):
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def test_openssh_shows_the_banner_and_nothing_else(self):
        config = js.write_client_config(os.path.join(self.work.dir, "openssh_config"), self.key)
        variables = " ".join(f"V{i}=1" for i in range(1, 151))
        cases = [
            ("exec", ["enroll@127.0.0.1", "ls"]),
            ("shell with a terminal", ["-tt", "enroll@127.0.0.1"]),
            # One "env" request per variable, before the command: none may
            # stall the connection.
            ("150 environment variables", ["-o", f"SetEnv={variables}", "enroll@127.0.0.1", "true"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                done = self.run_client(["ssh", "-F", config, "-p", str(self.relay.port), *args], timeout=30)
                self.assertEqual(done.stdout, BANNER)
                self.assertEqual(done.stderr, b"")
                self.assertEqual(done.returncode, 1)

    @unittest.skipIf(paramiko is None, "needs paramiko")
    def test_paramiko(self):
        key = paramiko.Ed25519Key.from_private_key_file(self.key)

        def transport():
            t = paramiko.Transport(("127.0.0.1", self.relay.port))
            t.connect()
            return t

        # A failed method, then the key: paramiko asks for the service before each.
        t = transport()
        try:
            with self.assertRaises(paramiko.BadAuthenticationType):
                t.auth_none("enroll")
            t.auth_timeout = 15
            self.assertEqual(t.auth_publickey("enroll", key), [])

            chan = t.open_session(timeout=15)
            chan.settimeout(15)
            chan.exec_command("ls")
            self.assertEqual(chan.makefile("rb").read(), BANNER)
            self.assertEqual(chan.recv_exit_status(), 1)

            chan = t.open_session(timeout=15)
            chan.settimeout(15)
            chan.get_pty()
            chan.invoke_shell()
            self.assertEqual(chan.makefile("rb").read(), BANNER)
            self.assertEqual(chan.recv_exit_status(), 1)
        finally:
            t.close()

    @unittest.skipIf(js.asyncssh is None, "needs asyncssh")
    def test_asyncssh(self):
        async def run():
            async with js.connect_plain_key(self.relay.port, self.key) as conn:
                results = []
                for options in ({}, {"term_type": "xterm"}):
                    done = await asyncio.wait_for(conn.run("ls", encoding=None, **options), 20)
                    results.append((done.stdout, done.exit_status))
                return results

        for stdout, status in js.run_async(run()):
            self.assertEqual(stdout, BANNER)
            self.assertEqual(status, 1)

    @unittest.skipUnless(shutil.which("plink") and shutil.which("puttygen"), "needs PuTTY's plink and puttygen")
    def test_plink(self):
        ppk = os.path.join(self.work.dir, "user.ppk")
        subprocess.run(["puttygen", self.key, "-O", "private", "-o", ppk], check=True, capture_output=True,
                       timeout=30)
        fingerprint = self.info["fingerprint"]
        done = self.run_client(["plink", "-batch", "-ssh", "-P", str(self.relay.port), "-i", ppk, "-hostkey",
                                fingerprint, "enroll@127.0.0.1", "ls"])
        self.assertEqual(done.stdout, BANNER)
        self.assertNotIn(b"FATAL ERROR", done.stderr)
        self.assertEqual(done.returncode, 1)

    @unittest.skipUnless(shutil.which("dbclient") and shutil.which("dropbearconvert"), "needs dropbear's dbclient")
    def test_dbclient(self):
        key = os.path.join(self.work.dir, "user.dropbear")
        subprocess.run(["dropbearconvert", "openssh", "dropbear", self.key, key], check=True, capture_output=True,
                       timeout=30)
        done = self.run_client(["dbclient", "-y", "-y", "-i", key, "-p", str(self.relay.port), "enroll@127.0.0.1",
                                "ls"])
        self.assertEqual(done.stdout, BANNER, done.stderr)
        self.assertEqual(done.returncode, 1)
        self.assertNotIn("unexpected key-exchange message", self.relay.log())


if __name__ == "__main__":
    unittest.main()
