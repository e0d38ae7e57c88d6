"""An accept error that ends the accept loop while connections are open:
the relay writes the error and exits with status 1, however busy its loops
are at that moment. With logins and idle connections open, the listening
socket is shut down from outside, which fails the next accept with EINVAL.
(Running out of descriptors does not end the loop; test_accept_exhaustion
covers that. This test keeps descriptors free: in the sanitizer build a type
check that runs while none is free fails by itself.)"""

import asyncio
import ctypes
import os
import re
import socket
import time
import unittest

import jump_support as js

SYS_PIDFD_GETFD = 438  # x86-64
IDLE_CONNECTIONS = 16


def listener_fd(pid, port):
    """The descriptor number of the process's TCP socket listening on `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m and m.group(1) in inodes:
            return int(name)
    raise AssertionError(f"no listening socket on port {port} in process {pid}")


def break_listener(pid, port):
    """Shuts the listening socket down through a copy of its descriptor, so
    that the relay's next accept fails with EINVAL."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, listener_fd(pid, port), 0)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
    finally:
        os.close(pidfd)
    with socket.socket(fileno=fd) as s:
        s.shutdown(socket.SHUT_RDWR)


@unittest.skipIf(js.asyncssh is None, "needs asyncssh")
class AcceptErrorTest(unittest.TestCase):
    def test_accept_error_with_connections_open_exits_with_status_1(self):
        work = js.Work()
        try:
            key_path = os.path.join(work.dir, "user")
            js.keygen("-t", "ed25519", "-N", "", "-f", key_path)
            with js.LoggedRelay() as relay:
                relay.startup()

                async def run():
                    logins = [await js.connect_plain_key(relay.port, key_path) for _ in range(4)]
                    # Idle connections that never send a version line.
                    bare = [socket.create_connection(("127.0.0.1", relay.port), timeout=5)
                            for _ in range(IDLE_CONNECTIONS)]
                    await asyncio.sleep(0.5)
                    self.assertIsNone(relay.proc.poll(), relay.log()[-2000:])
                    break_listener(relay.proc.pid, relay.port)
                    deadline = time.monotonic() + 20
                    while relay.proc.poll() is None and time.monotonic() < deadline:
                        await asyncio.sleep(0.05)
                    for s in bare:
                        s.close()
                    for c in logins:
                        c.close()

                js.run_async(run())
                status = relay.proc.wait(timeout=10)
                err = relay.proc.stderr.read().decode(errors="replace")
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"\AError: \S")
                self.assertNotRegex(err, r"Sanitizer|runtime error")
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
