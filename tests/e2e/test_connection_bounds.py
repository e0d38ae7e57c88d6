"""What one SSH connection can make the relay hold: parked session channels
and open channels are bounded (opens beyond them are refused as resource
shortage), the memory the connection's attacks can pin stays bounded, and a
client that floods a parked channel and then goes away ends its session: the
session error is logged and its forward slots come back."""

import logging
import os
import socket
import time
import unittest

import jump_support as js

try:
    import paramiko
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)  # refused opens are expected here
except ImportError:  # pragma: no cover
    paramiko = None

# The relay's channel window, and what the SSH layer allows one connection.
WINDOW = 2 << 20
PARKED = 4
CHANNELS = 8
# Generous: the sanitizer build adds shadow memory and allocator slack to
# the few MiB that the bounded attack really pins; unbounded, the attack
# below pins some 300 MiB.
GROWTH_BOUND = 48 << 20


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def refused_as_shortage(test, open_channel):
    with test.assertRaises(paramiko.ChannelException) as err:
        open_channel()
    test.assertEqual(err.exception.code, 4)
    test.assertEqual(err.exception.text, "Resource shortage")


@unittest.skipIf(paramiko is None, "needs paramiko")
class ChannelBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.key_path = os.path.join(cls.work.dir, "user")
        js.keygen("-t", "ed25519", "-N", "", "-C", "user", "-f", cls.key_path)
        cls.key = paramiko.Ed25519Key.from_private_key_file(cls.key_path)
        # Freed memory goes back to the allocator at once, so that the
        # process's resident size shows what is held.
        cls.relay = js.LoggedRelay(env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"})
        cls.relay.startup()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.work.cleanup()

    def login(self):
        t = paramiko.Transport(("127.0.0.1", self.relay.port))
        t.connect()
        t.auth_publickey("enroll", self.key)
        return t

    def test_parked_and_open_channels_are_bounded(self):
        t = self.login()
        try:
            parked = [t.open_session(timeout=15) for _ in range(PARKED)]
            refused_as_shortage(self, lambda: t.open_session(timeout=15))
            # A parked channel the client closed no longer counts.
            parked.pop().close()
            parked.append(t.open_session(timeout=15))
            refused_as_shortage(self, lambda: t.open_session(timeout=15))
            for chan in parked:
                chan.close()
            # Channels given to SFTP are not parked; they count as open channels.
            sftp = [paramiko.SFTPClient.from_transport(t) for _ in range(CHANNELS)]
            refused_as_shortage(self, lambda: t.open_session(timeout=15))
            sftp.pop().close()
            self.assertIsNotNone(paramiko.SFTPClient.from_transport(t))
        finally:
            t.close()

    def test_memory_of_the_attacks_stays_bounded(self):
        pid = self.relay.proc.pid
        warm = self.login()
        warm.open_session(timeout=15).close()
        warm.close()
        before = rss_bytes(pid)

        t = self.login()
        try:
            # 150 session channels, each given a full window of data that
            # nobody reads.
            filled = []  # kept: paramiko closes a channel it no longer refers to
            for _ in range(150):
                try:
                    chan = t.open_session(timeout=15)
                except paramiko.ChannelException:
                    continue
                chan.settimeout(30)
                chan.sendall(b"x" * WINDOW)
                filled.append(chan)
            # Thousands of empty channels, opened and closed.
            for _ in range(1000):
                try:
                    t.open_session(timeout=15).close()
                except paramiko.ChannelException:
                    pass
            # Answered once everything before it was taken in.
            try:
                t.open_session(timeout=15).close()
            except paramiko.ChannelException:
                pass
            growth = rss_bytes(pid) - before
            self.assertLess(growth, GROWTH_BOUND, f"resident size grew by {growth >> 20} MiB")
            self.assertEqual(len(filled), PARKED)
        finally:
            t.close()


@unittest.skipUnless(paramiko and os.access(js.standin_binary(), os.X_OK), "needs paramiko and the stand-in")
class ClientEndTest(unittest.TestCase):
    def test_client_gone_after_a_flood_gives_its_forward_slot_back(self):
        work = js.Work()
        echo = js.StandIn(work.dir, streams="echo", name="echo")
        relay = js.LoggedRelay(args=["--per-ip", "1"], env={"TOVIRA_RELAY_PEERS": f"{echo.id}@{echo.addr}"})
        try:
            relay.startup()
            user = js.UserKey(work.dir, echo.key)
            key = paramiko.Ed25519Key.from_private_key_file(user.path)
            key.load_certificate(user.cert)

            def connect():
                t = paramiko.Transport(("127.0.0.1", relay.port))
                t.connect()
                t.auth_publickey("jh", key)
                return t

            def forward(t):
                chan = t.open_channel("direct-tcpip", (echo.id, 22), ("127.0.0.1", 40000), timeout=30)
                chan.settimeout(20)
                chan.sendall(b"ping")
                self.assertEqual(chan.recv(4), b"ping")
                return chan

            first = connect()
            forward(first)
            # More messages on a parked channel than its queue holds.
            flooded = first.open_session(timeout=15)
            for _ in range(150):
                flooded.send(b"x")
            first.sock.shutdown(socket.SHUT_RDWR)
            first.close()
            relay.wait_log(r"(?m)WARN tovira_relay: session error: .+$", timeout=20)

            # The one slot of this address came back with the handler.
            second = connect()
            try:
                deadline = time.monotonic() + 10
                while True:
                    try:
                        forward(second)
                        break
                    except paramiko.ChannelException:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.1)
            finally:
                second.close()
        finally:
            relay.stop()
            echo.stop()
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
