"""Shared pieces of the jump tests: the stand-in machine, keys and
certificates made with ssh-keygen, OpenSSH client runs through the relay,
and raw channel opens with asyncssh."""

import asyncio
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import warnings

import relay_harness

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", module="asyncssh")
try:
    import asyncssh  # noqa: E402
except ImportError:  # pragma: no cover
    asyncssh = None


def build_root():
    # <build>/src/relay/tovira-relay
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(relay_harness.relay_binary()))))


def standin_binary():
    return os.path.join(build_root(), "tools", "tovira-standin")


def can_run_sshd():
    return os.geteuid() == 0 and os.access("/usr/sbin/sshd", os.X_OK) and os.access(standin_binary(), os.X_OK)


def keygen(*args):
    subprocess.run(["ssh-keygen", "-q", *args], check=True, capture_output=True, timeout=30)


class StandIn:
    """The stand-in machine: sshd -i behind "tovira-ssh/0", or another way of
    serving its streams (`streams`: "echo" or "flood", see its --help). Give
    several stand-ins in one work folder different names."""

    def __init__(self, work, streams="sshd", name="machine", switches=()):
        self.key = os.path.join(work, f"{name}_ed25519")
        self.out_path = os.path.join(work, f"{name}.out")
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([standin_binary(), "--key", self.key, "--listen", "127.0.0.1:0",
                                      "--streams", streams, *switches],
                                     stdout=self._out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            with open(self.out_path) as f:
                first = f.readline()
            if first.endswith("\n"):
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the stand-in printed no endpoint id")
            time.sleep(0.05)
        self.id, self.addr = first.split()

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def token(self, *args):
        """An enrollment token for this machine from the stand-in's `enroll`
        command (`args` go after it)."""
        done = subprocess.run([standin_binary(), "--key", self.key, "enroll", "--address", self.addr, *args],
                              capture_output=True, timeout=20, check=True)
        return done.stdout.decode().strip()

    def stop(self):
        # SIGTERM lets the stand-in remove its temporary sshd directory.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self._out.close()


class UserKey:
    """A user key with a certificate signed by `ca_key` (a private key file)."""

    def __init__(self, work, ca_key, name="user", key_id="e2e", validity="-5m:+1h"):
        self.path = os.path.join(work, name)
        keygen("-t", "ed25519", "-N", "", "-C", name, "-f", self.path)
        keygen("-s", ca_key, "-I", key_id, "-n", "root", "-V", validity, self.path + ".pub")
        self.cert = self.path + "-cert.pub"


class LoggedRelay(relay_harness.Relay):
    """A relay whose standard output is collected in the background."""

    def __init__(self, args=(), env=None, **kwargs):
        super().__init__(args=args, env={"NO_COLOR": "1", **(env or {})}, **kwargs)

    def startup(self, count=3, timeout=20):
        info = super().startup(count, timeout)
        self.port = self.ssh_port()
        return info

    def log(self):
        fd = self.proc.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self._buf += chunk
        return self._buf.decode(errors="replace")

    def wait_log(self, pattern, timeout=10):
        return wait_for_text(self.log, pattern, "log line", timeout)


def wait_for_text(read, pattern, what, timeout=10):
    """Polls read() until its text matches `pattern` (multi-line) and returns
    that text; fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        text = read()
        if re.search(pattern, text, re.M):
            return text
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} matching {pattern!r} in:\n{text}")
        time.sleep(0.05)


def write_client_config(path, identity, extra_lines=()):
    """An OpenSSH client configuration for tests: no prompts, no known_hosts,
    only the given identity, and the extra lines."""
    lines = ["Host *", "  BatchMode yes", "  StrictHostKeyChecking no", "  UserKnownHostsFile /dev/null",
             "  GlobalKnownHostsFile /dev/null", "  LogLevel ERROR", "  IdentitiesOnly yes",
             f"  IdentityFile {identity}", *(f"  {line}" for line in extra_lines)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def ssh_config(work, relay_port, user):
    """An ssh_config for ssh -J through the relay to any endpoint id."""
    return write_client_config(os.path.join(work, "ssh_config"), user.path,
                               [f"CertificateFile {user.cert}", "ConnectTimeout 30"])


def ssh_args(config):
    return ["ssh", "-F", config]


def run_async(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def connect_with_cert(port, user, username="jh"):
    key = asyncssh.read_private_key(user.path)
    cert = asyncssh.read_certificate(user.cert)
    return await asyncssh.connect("127.0.0.1", port, username=username, known_hosts=None,
                                  client_keys=[(key, cert)], agent_path=None, config=None)


def connect_plain_key(port, key_path, username="enroll"):
    """An asyncssh login with the plain key at `key_path` (to await, or to
    use with `async with`)."""
    key = asyncssh.read_private_key(key_path)
    return asyncssh.connect("127.0.0.1", port, username=username, known_hosts=None,
                            client_keys=[key], agent_path=None, config=None)


async def open_forward(conn, host, port=22):
    """Opens a direct-tcpip channel; returns the reader and writer, or raises
    asyncssh.ChannelOpenError."""
    return await conn.open_connection(host, port)


async def expect_sshd(conn, host):
    """Opens a forward to `host`, sends a version line (the machine sees the
    stream once bytes arrive) and reads the machine's sshd version line."""
    reader, writer = await open_forward(conn, host)
    writer.write(b"SSH-2.0-jumptest\r\n")
    line = await reader.readline()
    writer.close()
    if not line.startswith(b"SSH-2.0-"):
        raise AssertionError(f"no sshd version line: {line!r}")


class Work:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jump-e2e-")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
