"""Starting the tovira-relay binary for end-to-end tests.

The binary comes from the environment variable TOVIRA_RELAY_BIN. A Relay runs
with a temporary state directory and listens on an ephemeral loopback port;
it reads the start-up lines from standard output and finds the ports the
process actually bound in /proc.
"""

import atexit
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

PYTHON = "/usr/bin/python3"


def relay_binary():
    path = os.environ.get("TOVIRA_RELAY_BIN")
    if not path:
        raise RuntimeError("TOVIRA_RELAY_BIN is not set")
    return path


_shared_copy = None


def binary_any_user_can_run():
    """A copy of the relay binary in a directory every user may enter, for
    tests that run it under another user id: the build tree may sit below a
    directory only its owner can enter. Made once per process, removed at exit."""
    global _shared_copy
    if _shared_copy is None:
        folder = tempfile.mkdtemp(prefix="tovira-relay-bin.")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "tovira-relay")
        shutil.copy2(relay_binary(), path)
        os.chmod(path, 0o755)
        _shared_copy = path
    return _shared_copy


def clean_env(extra=None):
    """The process environment without the relay's own variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIRA_RELAY_") and k != "NO_COLOR"}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra or {})
    return env


def run(args, env=None, timeout=20, binary=None, **kwargs):
    """Runs the relay (or `binary`) to its end; returns the CompletedProcess (bytes)."""
    return subprocess.run([binary or relay_binary(), *args], env=clean_env(env), capture_output=True,
                          timeout=timeout, **kwargs)


def _socket_inodes(pid):
    inodes = set()  # of the process's sockets
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    return inodes


def listening_tcp_ports(pid):
    """The local ports of the TCP sockets in LISTEN state that process `pid` holds,
    the first made first."""
    inodes = _socket_inodes(pid)
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and inode in inodes:
                found.append((int(inode), int(local.rsplit(":", 1)[1], 16)))
    # Inode numbers grow with creation, so this is the order the sockets were made in.
    return [port for _, port in sorted(found)]


class Relay:
    """A running relay. Use as a context manager; the process is killed on exit."""

    def __init__(self, args=(), env=None, state=None, listen="127.0.0.1:0", popen_kwargs=None):
        self._tmp = None
        if state is None:
            self._tmp = tempfile.mkdtemp(prefix="relay-e2e-")
            state = os.path.join(self._tmp, "state")
        self.state = state
        argv = [relay_binary(), "--state", state]
        if listen is not None:
            argv += ["--listen", listen]
        argv += list(args)
        self.proc = subprocess.Popen(argv, env=clean_env(env), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **(popen_kwargs or {}))
        self._buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def read_lines(self, count, timeout=20):
        """The first `count` lines of standard output (as text, without line ends)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while self._buf.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"relay printed only {self._buf!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError(f"relay ended (status {self.proc.wait()}) after {self._buf!r}; "
                               f"stderr {self.proc.stderr.read()!r}")
            self._buf += chunk
        lines = self._buf.split(b"\n")
        return [line.decode() for line in lines[:count]]

    def output(self, wait=0.3):
        """All of standard output so far, after waiting `wait` seconds for more."""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self._buf += chunk
            elif left <= 0:
                break
        return self._buf

    def startup(self, count=3, timeout=20):
        """Waits for the start-up lines; returns them parsed."""
        lines = self.read_lines(count, timeout)
        m = re.fullmatch(r"tovira-relay listening on (.*) \(host key (SHA256:[A-Za-z0-9+/]{43})\)", lines[0])
        if not m:
            raise AssertionError(f"unexpected first line {lines[0]!r}")
        m2 = re.fullmatch(r"public name (.*); known_hosts: (.*)", lines[1])
        if not m2:
            raise AssertionError(f"unexpected second line {lines[1]!r}")
        return {"lines": lines, "listen": m.group(1), "fingerprint": m.group(2),
                "public": m2.group(1), "known_hosts": m2.group(2)}

    def ports(self):
        return listening_tcp_ports(self.proc.pid)

    def ssh_port(self):
        """The port of the first TCP listener made (the SSH one)."""
        deadline = time.monotonic() + 10
        while True:
            ports = self.ports()
            if ports:
                return ports[0]
            if time.monotonic() > deadline:
                raise TimeoutError("relay holds no listening socket")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
