"""Accepting when the descriptor table is full: the relay raises its soft
descriptor limit to the hard one at start; when accepting still runs out of
descriptors, the SSH loop and the AI proxy's loop log the failure, pause and
try again, and once descriptors are free the relay serves as before.

The table is filled by lowering the running relay's limit to the descriptors
it holds (with some idle connections among them) and connecting once more.
It is raised again before anything is closed: in the sanitizer build, a type
check that runs while no descriptor is free fails by itself (the sanitizer
probes memory through a pipe), so the relay is kept out of that state except
while it waits for descriptors."""

import os
import re
import resource
import socket
import time
import unittest

import jump_support as js

IDLE_CONNECTIONS = 8
# How long the table is held full: with a pause of 100 ms between attempts
# that is about ten failed accepts, without one many thousands.
HOLD_SECONDS = 1.0
MOST_WARN_LINES = 30


def limited_to(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def held_descriptors(pid):
    return [int(name) for name in os.listdir(f"/proc/{pid}/fd")]


def settled(pid, quiet=0.3, timeout=10):
    """Waits until the number of descriptors `pid` holds stays the same for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    count, since = len(held_descriptors(pid)), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.05)
        now = len(held_descriptors(pid))
        if now != count:
            count, since = now, time.monotonic()


def answers_http(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return s.recv(5) == b"HTTP/"


class AcceptExhaustionTest(unittest.TestCase):
    def setUp(self):
        self.work = js.Work()

    def tearDown(self):
        self.work.cleanup()

    def start_relay(self, *args, **popen_kwargs):
        relay = js.LoggedRelay(args=list(args), popen_kwargs=popen_kwargs)
        self.addCleanup(relay.stop)
        relay.startup(count=4 if "--http" in args else 3)
        return relay

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(s.close)
        return s

    def exhaust_then_free(self, relay, port, warn_pattern):
        """Fills the relay's descriptor table with idle connections to `port`
        until an accept fails, holds it full for HOLD_SECONDS, frees it again;
        returns the idle connections and the number of matching WARN lines
        written meanwhile."""
        pid = relay.proc.pid
        idle = []
        for _ in range(IDLE_CONNECTIONS):
            idle.append(self.connect(port))
        settled(pid)
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (max(held_descriptors(pid)) + 1, limits[1]))
        try:
            for _ in range(20):
                idle.append(self.connect(port))
                try:
                    relay.wait_log(warn_pattern, timeout=1)
                    break
                except AssertionError:
                    continue  # taken into a free slot below the limit
            relay.wait_log(warn_pattern)
            time.sleep(HOLD_SECONDS)
            self.assertIsNone(relay.proc.poll(), relay.log()[-2000:])
            warnings = len(re.findall(warn_pattern, relay.log()))
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        return idle, warnings

    def test_soft_limit_is_raised_to_the_hard_limit(self):
        relay = self.start_relay(preexec_fn=limited_to(64, 256))
        with open(f"/proc/{relay.proc.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["256", "256"])

    @unittest.skipIf(js.asyncssh is None, "needs asyncssh")
    def test_ssh_accept_loop_survives_a_full_descriptor_table(self):
        key_path = os.path.join(self.work.dir, "user")
        js.keygen("-t", "ed25519", "-N", "", "-f", key_path)
        relay = self.start_relay()
        idle, warnings = self.exhaust_then_free(relay, relay.port,
                                                r"(?m)^\S+  WARN tovira_relay: accept: Too many open files$")
        self.assertGreaterEqual(warnings, 1)
        self.assertLessEqual(warnings, MOST_WARN_LINES, relay.log()[-2000:])
        for s in idle:
            s.close()

        async def login():
            # connect() returns once the login has been accepted.
            conn = await js.connect_plain_key(relay.port, key_path)
            conn.close()
            await conn.wait_closed()

        js.run_async(login())
        self.assertIsNone(relay.proc.poll())

    def test_ai_proxy_accept_loop_pauses_on_a_full_descriptor_table(self):
        relay = self.start_relay("--http", "127.0.0.1:0")
        deadline = time.monotonic() + 10
        while len(relay.ports()) < 2:
            self.assertLess(time.monotonic(), deadline, "the AI proxy does not listen")
            time.sleep(0.05)
        http_port = next(p for p in relay.ports() if answers_http(p))
        idle, warnings = self.exhaust_then_free(
            relay, http_port, r"(?m)^\S+  WARN tovira_relay::aiproxy: ai proxy accept: Too many open files$")
        self.assertGreaterEqual(warnings, 1)
        self.assertLessEqual(warnings, MOST_WARN_LINES, relay.log()[-2000:])
        for s in idle:
            s.close()

        with socket.create_connection(("127.0.0.1", http_port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        self.assertIsNone(relay.proc.poll())


if __name__ == "__main__":
    unittest.main()
