"""Start-up of the relay binary: the state directory and host key, the
start-up lines, the listener, and the error report of a failed start."""

import base64
import os
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import relay_harness as rh


def keygen_public(path):
    """(algorithm, base64, fingerprint) of a key file, as ssh-keygen reads it."""
    pub = subprocess.run(["ssh-keygen", "-y", "-f", path], check=True, capture_output=True, text=True).stdout
    alg, b64 = pub.split()[:2]
    listing = subprocess.run(["ssh-keygen", "-l", "-f", path], check=True, capture_output=True, text=True).stdout
    return alg, b64, listing.split()[1]


def fingerprint_of_public_text(text, tmp):
    path = os.path.join(tmp, "pub-for-fingerprint.pub")
    with open(path, "w") as f:
        f.write(text + "\n")
    listing = subprocess.run(["ssh-keygen", "-l", "-f", path], check=True, capture_output=True, text=True).stdout
    return listing.split()[1]


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="relay-start-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_binds_and_prints_exactly_three_lines(self):
        state = os.path.join(self.tmp, "a", "b", "state")
        with rh.Relay(state=state) as relay:
            s = relay.startup()
            self.assertEqual(s["listen"], "127.0.0.1:0")
            self.assertEqual(s["public"], "relay.tovira.dev:2222")
            self.assertRegex(s["known_hosts"], r"^\[relay\.tovira\.dev\]:2222 ssh-ed25519 [A-Za-z0-9+/]+=* tovira-relay$")
            self.assertEqual(s["lines"][2], "clients: ssh -J jh@relay.tovira.dev:2222 <endpoint-id> (certificate), "
                                            "scp -r enroll@relay.tovira.dev:2222:<token> (enrollment)")
            self.assertEqual(relay.output(wait=0.3), "".join(line + "\n" for line in s["lines"]).encode())
            port = relay.ssh_port()
            self.assertNotEqual(port, 0)  # an ephemeral port, though the line shows 0
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            self.assertIsNone(relay.proc.poll())
        key = os.path.join(state, "host_ed25519")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        umask = os.umask(0)
        os.umask(umask)
        for d in (os.path.join(self.tmp, "a"), state):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o777 & ~umask)

    def test_written_key_reads_back_with_ssh_keygen_and_is_kept(self):
        state = os.path.join(self.tmp, "state")
        with rh.Relay(state=state) as relay:
            first = relay.startup()
        with rh.Relay(state=state) as relay:
            second = relay.startup()
        self.assertEqual(first["fingerprint"], second["fingerprint"])
        self.assertEqual(first["known_hosts"], second["known_hosts"])
        key = os.path.join(state, "host_ed25519")
        alg, b64, fp = keygen_public(key)
        self.assertEqual(first["known_hosts"], f"[relay.tovira.dev]:2222 {alg} {b64} tovira-relay")
        self.assertEqual(first["fingerprint"], fp)
        with open(key) as f:
            text = f.read()
        self.assertTrue(text.startswith("-----BEGIN OPENSSH PRIVATE KEY-----\n"))
        self.assertNotIn("\r", text)

    def test_public_name_forms_in_known_hosts_line(self):
        cases = [("relayhost:22", "relayhost "), ("relayhost:022", "relayhost "), ("[::1]:2222", "[::1]:2222 "),
                 ("relayhost:+22", "relayhost:+22 ")]
        state = os.path.join(self.tmp, "state")
        for public, start in cases:
            with self.subTest(public=public), rh.Relay(["--public", public], state=state) as relay:
                s = relay.startup()
                self.assertEqual(s["public"], public)
                self.assertTrue(s["known_hosts"].startswith(start + "ssh-ed25519 "), s["known_hosts"])

    def test_name_is_resolved(self):
        with rh.Relay(listen="localhost:0") as relay:
            self.assertEqual(relay.startup()["listen"], "localhost:0")
            socket.create_connection(("localhost", relay.ssh_port()), timeout=5).close()

    def test_closed_standard_descriptors_and_sigpipe(self):
        def close_in_child():
            os.close(0)

        with rh.Relay(popen_kwargs={"preexec_fn": close_in_child, "stdin": None}) as relay:
            relay.startup()
            self.assertEqual(os.readlink(f"/proc/{relay.proc.pid}/fd/0"), "/dev/null")
            with open(f"/proc/{relay.proc.pid}/status") as f:
                ignored = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
            self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)))


class RuntimeFailure(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the relay as a user limited to one process")
    def test_no_threads_for_the_runtime_exits_101(self):
        def one_process_only():
            # An otherwise unused user id, so that no other process counts against the limit.
            os.setgid(64123)
            os.setgroups([])
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setuid(64123)

        # The leak checker needs a thread of its own at exit, so it is off here.
        r = rh.run(["--help"], env={"ASAN_OPTIONS": "detect_leaks=0"}, preexec_fn=one_process_only,
                   binary=rh.binary_any_user_can_run())
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"Failed building the Runtime: ", r.stderr)


class WithAiProxy(unittest.TestCase):
    def test_fourth_line_and_a_second_listener(self):
        with rh.Relay(["--http", "127.0.0.1:0"]) as relay:
            s = relay.startup(count=4)
            self.assertEqual(s["lines"][3], "ai proxy: http://127.0.0.1:0/ai/codex/* -> "
                                            "https://chatgpt.com/backend-api/codex")
            deadline = time.monotonic() + 10
            while len(relay.ports()) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(relay.ports()), 2)

    def test_log_colours_follow_no_color(self):
        # The proxy logs one INFO line once it listens.
        cases = [(None, True), ("", True), ("1", False), (b"\xff", True)]
        for value, coloured in cases:
            with self.subTest(no_color=value):
                env = {} if value is None else {"NO_COLOR": os.fsdecode(value) if isinstance(value, bytes) else value}
                with rh.Relay(["--http", "127.0.0.1:0"], env=env) as relay:
                    line = relay.read_lines(5)[4]
                self.assertEqual("\x1b[" in line, coloured, line)
                plain = line.replace("\x1b[2m", "").replace("\x1b[32m", "").replace("\x1b[0m", "")
                self.assertRegex(plain, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tovira_relay::aiproxy: ")

    def test_empty_trust_store_fails_the_start(self):
        tmp = tempfile.mkdtemp(prefix="relay-ai-")
        try:
            r = rh.run(["--state", tmp, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"],
                       env={"SSL_CERT_FILE": os.path.join(tmp, "none"), "SSL_CERT_DIR": os.path.join(tmp, "none")})
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.startswith(b"Error: http client\n\nCaused by:\n"), r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 3)


class HostKeysFromOtherTools(unittest.TestCase):
    """Keys made by ssh-keygen and puttygen, placed as the host key, are used
    as they are: the fingerprint and key text match what ssh-keygen says."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="relay-keys-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_key(self, make_file, expected_comment):
        state = tempfile.mkdtemp(dir=self.tmp)
        key = os.path.join(state, "host_ed25519")
        public_text = make_file(key)
        alg, b64 = public_text.split()[:2]
        with rh.Relay(["--public", "relayhost"], state=state) as relay:
            s = relay.startup()
        expected = f"relayhost {alg} {b64}" + (f" {expected_comment}" if expected_comment else "")
        self.assertEqual(s["known_hosts"], expected)
        self.assertEqual(s["fingerprint"], fingerprint_of_public_text(f"{alg} {b64}", self.tmp))

    def test_ssh_keygen_keys(self):
        cases = [("ed25519", [], "RFC4716"), ("rsa", ["-b", "2048"], None), ("ecdsa", ["-b", "256"], None),
                 ("ecdsa", ["-b", "384"], None), ("ecdsa", ["-b", "521"], None),
                 ("rsa", ["-b", "2048"], "PEM"), ("ecdsa", ["-b", "256"], "PEM"),
                 ("rsa", ["-b", "2048"], "PKCS8"), ("ecdsa", ["-b", "384"], "PKCS8")]
        for kind, bits, form in cases:
            with self.subTest(kind=kind, bits=bits, form=form):
                def make(path):
                    form_args = ["-m", form] if form in ("PEM", "PKCS8") else []
                    subprocess.run(["ssh-keygen", "-q", "-t", kind, *bits, "-N", "", "-C", "made by keygen",
                                    *form_args, "-f", path], check=True)
                    alg, b64, _ = keygen_public(path)
                    return f"{alg} {b64}"
                # The PEM and PKCS#8 forms carry no comment.
                self.check_key(make, None if form in ("PEM", "PKCS8") else "made by keygen")

    def test_puttygen_keys(self):
        cases = [("ed25519", "3"), ("rsa", "2"), ("rsa", "3"), ("ecdsa", "2")]
        for kind, version in cases:
            with self.subTest(kind=kind, version=version):
                def make(path):
                    args = ["puttygen", "-q", "-t", kind, "-C", "made-by-puttygen", "-o", path,
                            "--new-passphrase", "/dev/null", "--ppk-param", f"version={version}"]
                    if kind == "rsa":
                        args[4:4] = ["-b", "2048"]
                    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)
                    return subprocess.run(["puttygen", path, "-O", "public-openssh"], check=True,
                                          capture_output=True, text=True).stdout.strip()
                self.check_key(make, "made-by-puttygen")


def openssh_key_with(path, mutate):
    """Rewrites an OpenSSH private-key file after `mutate` changed its binary body."""
    with open(path) as f:
        lines = f.read().splitlines()
    body = bytearray(base64.b64decode("".join(lines[1:-1])))
    mutate(body)
    b64 = base64.b64encode(bytes(body)).decode()
    with open(path, "w") as f:
        f.write(lines[0] + "\n" + "\n".join(b64[i:i + 70] for i in range(0, len(b64), 70)) + "\n" + lines[-1] + "\n")


def private_section_offset(body):
    """Offset of the length of the private section in an openssh-key-v1 body."""
    off = len(b"openssh-key-v1\0")
    for _ in range(3):  # cipher, kdf, kdf options
        off += 4 + struct.unpack_from(">I", body, off)[0]
    off += 4  # number of keys
    off += 4 + struct.unpack_from(">I", body, off)[0]  # public key
    return off


def flip_checkint(body):
    off = private_section_offset(body) + 4 + 4  # the second check integer
    body[off] ^= 0x01


def oversize_private_section(body):
    struct.pack_into(">I", body, private_section_offset(body), 0xFFFFFFF0)


def break_padding(body):
    body[-1] ^= 0xFF


class FailedStart(unittest.TestCase):
    """A failed start writes "Error: <context>", an empty line, "Caused by:"
    and the cause to standard error, nothing to standard output, and exits
    with status 1."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="relay-fail-")
        self.state = os.path.join(self.tmp, "state")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_fails(self, args, context, env=None, **kwargs):
        r = rh.run(["--state", self.state, *args], env=env, **kwargs)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertTrue(err.startswith(f"Error: {context}\n\nCaused by:\n    "), err)
        self.assertTrue(err.endswith("\n") and not err.endswith("\n\n"), err)
        return err

    def key_path(self):
        return os.path.join(self.state, "host_ed25519")

    def make_relay_key(self):
        r = rh.run(["--state", self.state, "--listen", "nocolon"])
        self.assertEqual(r.returncode, 1)

    def test_state_directory_cannot_be_created(self):
        with open(self.state, "w"):
            pass
        self.assert_fails(["--listen", "127.0.0.1:0"], f"creating {self.state}")
        under_file = os.path.join(self.state, "sub")
        r = rh.run(["--state", under_file, "--listen", "127.0.0.1:0"])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"Error: creating {under_file}\n".encode()), r.stderr)

    def test_key_files_that_do_not_load(self):
        def write(data):
            def make():
                with open(self.key_path(), "wb") as f:
                    f.write(data)
            return make

        def relay_key_then(mutate):
            def make():
                self.make_relay_key()
                openssh_key_with(self.key_path(), mutate)
            return make

        def truncated():
            self.make_relay_key()
            with open(self.key_path(), "r+") as f:
                f.truncate(150)

        def encrypted():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", self.key_path()], check=True)

        cases = {
            "directory": lambda: os.mkdir(self.key_path()),
            "empty": write(b""),
            "garbage": write(b"not a key\n"),
            "not utf-8": write(b"-----BEGIN OPENSSH PRIVATE KEY-----\n\xff\n-----END OPENSSH PRIVATE KEY-----\n"),
            "truncated": truncated,
            "wrong checkint": relay_key_then(flip_checkint),
            "oversized length": relay_key_then(oversize_private_section),
            "bad padding": relay_key_then(break_padding),
            "encrypted": encrypted,
        }
        for name, make in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.state, ignore_errors=True)
                os.makedirs(self.state)
                make()
                self.assert_fails(["--listen", "127.0.0.1:0"], f"loading {self.key_path()}")

    def test_key_cannot_be_written(self):
        # A dangling link: no status to read, and creating the file through it fails.
        os.makedirs(self.state)
        os.symlink(os.path.join(self.tmp, "missing", "key"), self.key_path())
        self.assert_fails(["--listen", "127.0.0.1:0"], f"writing {self.key_path()}")

    def test_key_in_directory_the_relay_cannot_write(self):
        os.makedirs(self.state)
        os.chmod(self.state, 0o555)
        kwargs = {}
        if os.geteuid() == 0:  # root writes anywhere; run as nobody instead
            os.chmod(self.tmp, 0o755)
            kwargs["user"] = 65534
            kwargs["group"] = 65534
            kwargs["extra_groups"] = []
            kwargs["binary"] = rh.binary_any_user_can_run()
        self.assert_fails(["--listen", "127.0.0.1:0"], f"writing {self.key_path()}", **kwargs)
        self.assertFalse(os.path.exists(self.key_path()))

    def test_listen_texts_that_do_not_bind(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_text = f"127.0.0.1:{busy.getsockname()[1]}"
        try:
            cases = ["127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "127.0.0.1:-1", "127.0.0.1: 1", "", ":",
                     "[::1:0", "[zz::1]:0", busy_text]
            for listen in cases:
                with self.subTest(listen=listen):
                    err = self.assert_fails(["--listen", listen], f"binding {listen}")
                    if listen == busy_text:
                        self.assertIn("in use", err)
        finally:
            busy.close()
        # The key made before the failed bind was kept for the next start.
        self.assertTrue(os.path.isfile(self.key_path()))


if __name__ == "__main__":
    unittest.main()
