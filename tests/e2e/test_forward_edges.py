"""Edges of the direct-tcpip forward: extended data from the client is
dropped, the client's end of file ends the whole forward, the default per-IP
limit of 16 forward slots held until the connection ends, and a large
transfer through the jump arriving intact both ways."""

import asyncio
import hashlib
import os
import re
import subprocess
import time
import unittest

import jump_support as js

PEER = r"Some\(127\.0\.0\.1:\d+\)"

# The relay's channel window: data sent after more extended data than this
# only gets through if the window of the dropped bytes is given back.
RELAY_WINDOW = 2 << 20

# Bytes of the big transfer, each way. 1 GiB each way takes about two
# minutes under the sanitizer build on two cores, so the default is smaller.
BIG_BYTES = int(os.environ.get("TOVIRA_E2E_BIG_BYTES", str(256 << 20)))

# The flood stand-in's bytes: 0, 1, ..., 255 over and over.
PATTERN = bytes(range(256)) * 128


class Recorder(js.asyncssh.SSHTCPSession if js.asyncssh else object):
    """The client's side of one forward channel: what arrived and how it ended."""

    def __init__(self):
        self.data = bytearray()
        self.eof = False
        self.closed = asyncio.Event()
        self._changed = asyncio.Event()
        self.on_data = None

    def data_received(self, data, datatype):
        self.data += data
        self._changed.set()
        if self.on_data:
            self.on_data(self)

    def eof_received(self):
        self.eof = True
        self._changed.set()
        return True  # leave the close to the relay

    def connection_lost(self, exc):
        self.closed.set()
        self._changed.set()

    async def wait_for(self, count, timeout=20):
        async def wait():
            while len(self.data) < count:
                if self.closed.is_set():
                    raise AssertionError(f"channel closed after {len(self.data)} of {count} bytes")
                await self._changed.wait()
                self._changed.clear()
        await asyncio.wait_for(wait(), timeout)


async def open_recorded(conn, host, **kwargs):
    chan, rec = await conn.create_connection(Recorder, host, 22, **kwargs)
    return chan, rec


def allow_extended_data(chan):
    # asyncssh sends extended data only on session channels; the forward test
    # needs it on a direct-tcpip one, so widen this channel's allowed types.
    chan._write_datatypes = {js.asyncssh.EXTENDED_DATA_STDERR}


def wait_output(standin, pattern, timeout=10):
    return js.wait_for_text(standin.output, pattern, "stand-in line", timeout)


@unittest.skipUnless(js.can_run_sshd() and js.asyncssh, "needs root, /usr/sbin/sshd, the stand-in and asyncssh")
class ForwardEdgesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = js.Work()
        cls.sshd = js.StandIn(cls.work.dir)
        cls.echo = js.StandIn(cls.work.dir, streams="echo", name="echo")
        cls.flood = js.StandIn(cls.work.dir, streams="flood", name="flood")
        cls.users = {m.id: js.UserKey(cls.work.dir, m.key, name=f"user-{name}")
                     for name, m in [("sshd", cls.sshd), ("echo", cls.echo), ("flood", cls.flood)]}
        cls.relay = cls.start_relay()
        cls.config = js.ssh_config(cls.work.dir, cls.relay.port, cls.users[cls.sshd.id])

    @classmethod
    def start_relay(cls):
        peers = ",".join(f"{m.id}@{m.addr}" for m in (cls.sshd, cls.echo, cls.flood))
        relay = js.LoggedRelay(env={"TOVIRA_RELAY_PEERS": peers})
        relay.startup()
        return relay

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        for m in (cls.sshd, cls.echo, cls.flood):
            m.stop()
        cls.work.cleanup()

    def connect(self, machine, relay=None):
        return js.connect_with_cert((relay or self.relay).port, self.users[machine.id])

    def closed_lines(self, log, machine):
        return len(re.findall(rf"(?m)INFO tovira_relay: {PEER}: forward to {machine.id} closed$", log))

    def test_extended_data_from_the_client_is_dropped(self):
        async def run():
            conn = await self.connect(self.echo)
            async with conn:
                chan, rec = await open_recorded(conn, self.echo.id)
                allow_extended_data(chan)
                # More extended data than the relay's window, then data: the
                # data only arrives if the dropped bytes free their window.
                chan.write(b"E" * (RELAY_WINDOW + (1 << 20)), js.asyncssh.EXTENDED_DATA_STDERR)
                chan.write(b"first")
                await rec.wait_for(5)
                self.assertEqual(rec.data, b"first")
                chan.write(b"x" * 1000, js.asyncssh.EXTENDED_DATA_STDERR)
                chan.write(b"second")
                chan.write(b"last words", js.asyncssh.EXTENDED_DATA_STDERR)
                await rec.wait_for(11)
                chan.write_eof()
                await asyncio.wait_for(rec.closed.wait(), 20)
                self.assertEqual(rec.data, b"firstsecond")

        js.run_async(run())
        # The machine got the data bytes alone, then the end of the stream.
        wait_output(self.echo, r"^stream ended after 11 bytes$")
        log = self.relay.wait_log(rf"forward to {self.echo.id} closed$")
        self.assertNotRegex(log, r"WARN|ERROR")

    def test_client_eof_ends_the_forward_while_the_machine_sends(self):
        after_eof = []  # bytes received when the end of file went out

        async def run():
            conn = await self.connect(self.flood)
            async with conn:
                chan, rec = await open_recorded(conn, self.flood.id, window=256 << 10)

                def eof_after_a_while(rec):
                    if not after_eof and len(rec.data) >= 4 << 20:
                        chan.write_eof()
                        after_eof.append(len(rec.data))

                rec.on_data = eof_after_a_while
                chan.write(b"go")  # the machine sees the stream once bytes arrive
                await asyncio.wait_for(rec.closed.wait(), 30)
                return rec

        before = self.closed_lines(self.relay.log(), self.flood)
        rec = js.run_async(run())
        self.assertTrue(after_eof)
        # The relay closed the channel without an end of file of its own...
        self.assertFalse(rec.eof)
        # ...and what arrived is the machine's bytes in order, cut off soon
        # after the end of file: an endless flood that went on would bring
        # far more before the close.
        self.assertEqual(rec.data, (PATTERN * (len(rec.data) // len(PATTERN) + 1))[:len(rec.data)])
        self.assertLess(len(rec.data) - after_eof[0], 8 << 20)
        # The machine saw its stream finished after the client's 2 bytes, then
        # the relay's close with code 0, "done".
        wait_output(self.flood, r"^stream ended after 2 bytes$")
        wait_output(self.flood, r'^closed [0-9a-f]{64} tovira-ssh/0: code 0 reason "done"$')
        deadline = time.monotonic() + 10
        while self.closed_lines(self.relay.log(), self.flood) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.closed_lines(self.relay.log(), self.flood), before + 1)

    def test_default_per_ip_limit_holds_slots_until_the_connection_ends(self):
        relay = self.start_relay()
        try:
            async def forward_once(conn):
                chan, rec = await open_recorded(conn, self.echo.id)
                chan.write(b"ping")
                await rec.wait_for(4)
                chan.write_eof()
                await asyncio.wait_for(rec.closed.wait(), 20)

            async def refused(conn):
                with self.assertRaises(js.asyncssh.ChannelOpenError) as err:
                    await open_recorded(conn, self.echo.id)
                self.assertEqual(err.exception.code, 4)
                self.assertEqual(err.exception.reason, "Resource shortage")

            async def run():
                first = await self.connect(self.echo, relay)
                for _ in range(16):
                    await forward_once(first)
                # All 16 forwards have ended, yet their slots stay taken.
                relay.wait_log(rf"(?s)(forward to {self.echo.id} closed.*){{16}}")
                await refused(first)
                second = await self.connect(self.echo, relay)
                await refused(second)
                first.close()
                await first.wait_closed()
                # The relay lets go of the handler, and so of its slots, just
                # after the socket closes.
                for attempt in range(100):
                    try:
                        await forward_once(second)
                        break
                    except js.asyncssh.ChannelOpenError as err:
                        self.assertEqual(err.code, 4)
                        if attempt == 99:
                            raise
                        await asyncio.sleep(0.05)
                second.close()
                await second.wait_closed()

            js.run_async(run(), timeout=120)
            log = relay.wait_log(rf"(?s)(forward to {self.echo.id} closed.*){{17}}")
            # Refusals for want of a slot leave no line.
            self.assertEqual(len(re.findall(rf"(?m){PEER}: forwarding to {self.echo.id}$", log)), 17)
            self.assertNotRegex(log, r"WARN|ERROR|Resource")
        finally:
            relay.stop()

    def test_forwards_on_several_connections_at_once(self):
        # One forward on each of several SSH connections, which the relay
        # spreads over its loops, all moving bytes at the same time: each
        # sends bytes of its own, and gets exactly those back from the echo.
        count, size = 8, 4 << 20

        async def forward(conn, data):
            chan, rec = await open_recorded(conn, self.echo.id)
            chan.write(data)  # sent as the relay's window allows
            await rec.wait_for(size, timeout=120)
            chan.write_eof()
            await asyncio.wait_for(rec.closed.wait(), 20)
            return bytes(rec.data)

        async def run():
            conns = [await self.connect(self.echo) for _ in range(count)]
            sent = [os.urandom(size) for _ in range(count)]
            try:
                got = await asyncio.gather(*(forward(c, d) for c, d in zip(conns, sent)))
            finally:
                for c in conns:
                    c.close()
            for i, (s, g) in enumerate(zip(sent, got)):
                self.assertEqual(len(g), size, f"forward {i}")
                self.assertTrue(g == s, f"forward {i}: the bytes that came back differ from those sent")

        js.run_async(run(), timeout=180)
        out = wait_output(self.echo, rf"(?s)(^stream ended after {size} bytes$.*){{{count}}}")
        self.assertEqual(len(re.findall(rf"(?m)^stream ended after {size} bytes$", out)), count)

    def jump(self, command, **kwargs):
        return subprocess.Popen([*js.ssh_args(self.config), "-J", f"jh@127.0.0.1:{self.relay.port}",
                                 f"root@{self.sshd.id}", command], **kwargs)

    def test_big_transfer_arrives_intact_both_ways(self):
        chunk = 1 << 20
        # Up: random bytes into sha256sum on the machine.
        sent = hashlib.sha256()
        with self.jump("sha256sum", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as up:
            try:
                left = BIG_BYTES
                while left:
                    block = os.urandom(min(left, chunk))
                    sent.update(block)
                    up.stdin.write(block)
                    left -= len(block)
                out, err = up.communicate(timeout=600)
            finally:
                up.kill()
        self.assertEqual(up.returncode, 0, err)
        self.assertEqual(out.split()[0].decode(), sent.hexdigest())

        # Down: the machine sends random bytes and their hash on standard error.
        script = ("import hashlib, os, sys\n"
                  "h = hashlib.sha256()\n"
                  f"n = {BIG_BYTES}\n"
                  "while n:\n"
                  f"    b = os.urandom(min(n, {chunk}))\n"
                  "    h.update(b)\n"
                  "    sys.stdout.buffer.write(b)\n"
                  "    n -= len(b)\n"
                  "sys.stdout.flush()\n"
                  "sys.stderr.write(h.hexdigest())\n")
        got = hashlib.sha256()
        size = 0
        with self.jump(f"/usr/bin/python3 -c '{script}'", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE) as down:
            try:
                while block := down.stdout.read(chunk):
                    got.update(block)
                    size += len(block)
                err = down.stderr.read()
                down.wait(timeout=60)
            finally:
                down.kill()
        self.assertEqual(down.returncode, 0, err)
        self.assertEqual(size, BIG_BYTES)
        self.assertEqual(got.hexdigest(), err.decode().strip())


if __name__ == "__main__":
    unittest.main()
