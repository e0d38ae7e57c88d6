"""TCP no-delay on the relay's accepted SSH sockets, read from the socket
itself through a copy of the relay's descriptor."""

import ctypes
import os
import re
import socket
import time
import unittest

import jump_support as js

SYS_PIDFD_GETFD = 438  # x86-64


def socket_fd_of(pid, local_port, remote_port):
    """The relay's descriptor of its TCP connection from `remote_port` to `local_port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if (int(local.rsplit(":", 1)[1], 16) == local_port and
                        int(remote.rsplit(":", 1)[1], 16) == remote_port):
                    inodes.add(fields[9])
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{name}"))
        except OSError:
            continue
        if m and m.group(1) in inodes:
            return int(name)
    return None


def copy_fd(pid, fd):
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        got = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if got < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return got
    finally:
        os.close(pidfd)


class SocketOptionsTest(unittest.TestCase):
    def test_accepted_ssh_sockets_have_tcp_nodelay(self):
        with js.LoggedRelay() as relay:
            relay.startup()
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as client:
                client.recv(64)  # the relay's version line: the session has started
                fd = None
                deadline = time.monotonic() + 10
                while fd is None and time.monotonic() < deadline:
                    fd = socket_fd_of(relay.proc.pid, relay.port, client.getsockname()[1])
                self.assertIsNotNone(fd, "the relay's side of the connection was not found")
                with socket.socket(fileno=copy_fd(relay.proc.pid, fd)) as accepted:
                    self.assertEqual(accepted.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)


if __name__ == "__main__":
    unittest.main()
