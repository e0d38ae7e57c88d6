#!/usr/bin/python3
"""End-to-end tests of the SSH transport through its test server.

Groups (one per ctest entry):
  openssh    the OpenSSH client negotiates each cipher, MAC, key exchange and
             host-key algorithm, checks our host key against known_hosts and
             reaches user authentication
  kex        asyncssh, pinned to one key exchange at a time, negotiates each
             finite-field group (also those OpenSSH lacks) and group exchange
             and runs a command
  rekey      asyncssh moves data both ways across many key re-exchanges
             started by either side; packets written by several coroutines
             at once arrive in the order of the write calls
  hardening  raw sockets and asyncssh send what a broken or hostile client
             would; each session must end with the right clear error
"""
import argparse
import asyncio
import concurrent.futures
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

warnings.simplefilter("ignore")

SERVER = None
TMP = None


class Server:
    """The test server as a child process; its output lines are queued."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_end(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("server exited: " + self.proc.stderr.read())
            if line.startswith("END "):
                return line

    def next_line(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("server exited: " + self.proc.stderr.read())
            if line.startswith(prefix):
                return line

    def ends(self, count, timeout=60):
        return [self.next_end(timeout) for _ in range(count)]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def keygen(kind, bits=None):
    path = os.path.join(TMP, "host_" + kind + (str(bits) if bits else ""))
    if not os.path.exists(path):
        cmd = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path]
        if bits:
            cmd += ["-b", str(bits)]
        subprocess.run(cmd, check=True)
    return path


# --- OpenSSH client ------------------------------------------------------------------

class OpenSsh(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        keys = [keygen("ed25519"), keygen("rsa", 3072), keygen("ecdsa", 256), keygen("ecdsa", 384), keygen("ecdsa", 521)]
        cls.server = Server(*sum((["--host-key", k] for k in keys), []))
        cls.known_hosts = os.path.join(TMP, "known_hosts")
        with open(cls.known_hosts, "w") as f:
            for k in keys:
                with open(k + ".pub") as pub:
                    f.write("[127.0.0.1]:%d %s\n" % (cls.server.port, " ".join(pub.read().split()[:2])))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_ssh(self, options):
        cmd = ["ssh", "-F", "/dev/null", "-vvv", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
               "-o", "UserKnownHostsFile=" + self.known_hosts, "-o", "ConnectTimeout=20", "-p", str(self.server.port)]
        for o in options:
            cmd += ["-o", o]
        cmd += ["tester@127.0.0.1", "true"]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60)

    def test_each_algorithm(self):
        cases = []
        for c in ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"]:
            cases.append((["Ciphers=" + c], ["client->server cipher: " + c, "server->client cipher: " + c]))
        for m in ["hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256"]:
            cases.append((["Ciphers=aes128-ctr", "MACs=" + m], ["cipher: aes128-ctr MAC: " + m]))
        for k in ["curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group-exchange-sha256",
                  "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]:
            cases.append((["KexAlgorithms=" + k], ["kex: algorithm: " + k]))
        for h, key_name in [("ssh-ed25519", "ED25519"), ("rsa-sha2-512", "RSA"), ("rsa-sha2-256", "RSA"),
                            ("ecdsa-sha2-nistp256", "ECDSA"), ("ecdsa-sha2-nistp384", "ECDSA"),
                            ("ecdsa-sha2-nistp521", "ECDSA")]:
            cases.append((["HostKeyAlgorithms=" + h], ["kex: host key algorithm: " + h,
                                                       "is known and matches the %s host key" % key_name]))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: self.run_ssh(c[0]), cases))
        for (options, expects), res in zip(cases, results):
            with self.subTest(options=options):
                out = res.stderr
                for e in expects + ["will use strict KEX ordering", "Permission denied (publickey)",
                                    "server-sig-algs=<ssh-ed25519,"]:
                    self.assertIn(e, out, "\n".join(options))
                self.assertEqual(res.returncode, 255)
        # Every session reached authentication and ended without a transport fault.
        for end in self.server.ends(len(cases)):
            self.assertRegex(end, r"^END (clean|error connection closed by remote host:)")

    def test_no_common_cipher(self):
        res = self.run_ssh(["Ciphers=aes128-gcm@openssh.com"])
        self.assertIn("no matching cipher found", res.stderr)
        end = self.server.next_end()
        self.assertIn("no common algorithm", end)


# --- asyncssh -----------------------------------------------------------------------

def asyncssh_module():
    import asyncssh
    return asyncssh


async def echo_through(port, data, **options):
    """Sends data through the test server's echo channel; returns what came back."""
    asyncssh = asyncssh_module()
    async with asyncssh.connect("127.0.0.1", port, username="tester", known_hosts=None, client_keys=None,
                                agent_path=None, password=None, **options) as conn:
        proc = await conn.create_process("cat", encoding=None)

        async def writer():
            for i in range(0, len(data), 65536):
                proc.stdin.write(data[i:i + 65536])
                await proc.stdin.drain()
            proc.stdin.write_eof()

        wtask = asyncio.ensure_future(writer())
        out = await proc.stdout.read()
        await wtask
        return out


class AsyncsshKex(unittest.TestCase):
    def test_each_dh_method(self):
        server = Server("--accept-none")
        methods = ["diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512", "diffie-hellman-group16-sha512",
                   "diffie-hellman-group17-sha512", "diffie-hellman-group18-sha512",
                   "diffie-hellman-group-exchange-sha256"]

        def run(kex):
            data = os.urandom(1000)
            out = asyncio.run(asyncio.wait_for(echo_through(server.port, data, kex_algs=[kex]), 60))
            return out == data

        try:
            with concurrent.futures.ThreadPoolExecutor(len(methods)) as pool:
                echoed = list(pool.map(run, methods))
            for kex, ok in zip(methods, echoed):
                with self.subTest(kex=kex):
                    self.assertTrue(ok, "echoed data differs")
            negotiated, ends = [], []
            while len(ends) < len(methods):
                line = server.next_line("")
                if line.startswith("KEX "):
                    negotiated.append(line.split()[1])
                elif line.startswith("END "):
                    ends.append(line)
            self.assertEqual(sorted(negotiated), sorted(methods))
            for end in ends:
                self.assertNotIn("error", end.replace("connection closed by remote host", ""))
        finally:
            server.stop()


class Rekey(unittest.TestCase):
    def check(self, server_args, client_options, size=3 << 20):
        server = Server("--accept-none", *server_args)
        try:
            data = os.urandom(size)
            out = asyncio.run(asyncio.wait_for(echo_through(server.port, data, **client_options), 120))
            self.assertEqual(len(out), len(data))
            self.assertTrue(out == data, "echoed data differs")
            # Strict key exchange: sequence numbers restart at every NEWKEYS on both sides,
            # so every re-exchange below also checks that reset.
            self.assertTrue(server.next_line("KEX ").endswith(" strict"))
            end = server.next_end()
            kex = int(end.rsplit("kex=", 1)[1])
            self.assertGreaterEqual(kex, 10, end)
            self.assertNotIn("error", end.split(" kex=")[0].replace("connection closed by remote host", ""))
        finally:
            server.stop()

    def test_server_initiated(self):
        for cipher in ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr"]:
            with self.subTest(cipher=cipher):
                self.check(["--rekey-bytes", "200000"], {"encryption_algs": [cipher],
                                                          "mac_algs": ["hmac-sha2-256-etm@openssh.com"]})

    def test_client_initiated(self):
        self.check([], {"rekey_bytes": 200000, "encryption_algs": ["aes256-ctr"], "mac_algs": ["hmac-sha2-512"]})

    def test_concurrent_writes_keep_call_order(self):
        # Four writers on the server number their lines in call order; a key
        # re-exchange after a few kilobytes holds packets back in between.
        async def run(port):
            asyncssh = asyncssh_module()
            async with asyncssh.connect("127.0.0.1", port, username="tester", known_hosts=None, client_keys=None,
                                        agent_path=None, password=None) as conn:
                proc = await conn.create_process("order")
                return await proc.stdout.read()

        server = Server("--accept-none", "--rekey-bytes", "4096")
        try:
            out = asyncio.run(asyncio.wait_for(run(server.port), 60))
            lines = out.split()
            self.assertEqual(len(lines), 1000)
            self.assertEqual(lines, [str(i) for i in range(1000)])
            end = server.next_end()
            self.assertGreaterEqual(int(end.rsplit("kex=", 1)[1]), 2, end)
        finally:
            server.stop()


# --- raw clients ------------------------------------------------------------------------

def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def mpint(n):
    if n == 0:
        return string(b"")
    return string(n.to_bytes((n.bit_length() + 8) // 8, "big"))


def packet(payload, padlen=None):
    if padlen is None:
        padlen = 8 - (5 + len(payload)) % 8
        if padlen < 4:
            padlen += 8
    return struct.pack(">IB", 1 + len(payload) + padlen, padlen) + payload + bytes(padlen)


def kexinit(kex="curve25519-sha256", strict=False, cipher="aes128-ctr", host_key="ssh-ed25519", follows=False):
    kex_list = kex + (",kex-strict-c-v00@openssh.com" if strict else "")
    lists = [kex_list, host_key, cipher, cipher, "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""]
    return bytes([20]) + os.urandom(16) + b"".join(string(l) for l in lists) + bytes([follows]) + bytes(4)


def x25519_public():
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    return X25519PrivateKey.generate().public_key().public_bytes(serialization.Encoding.Raw,
                                                                   serialization.PublicFormat.Raw)


class RawClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf = b""
        self.got_version = False

    def send(self, data):
        self.sock.sendall(data)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def version_line(self):
        self.got_version = True
        while b"\n" not in self.buf:
            self._need(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def read_packet(self):
        if not self.got_version:
            self.version_line()
        self._need(4)
        n = struct.unpack(">I", self.buf[:4])[0]
        self._need(4 + n)
        pkt, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return pkt[1:len(pkt) - pkt[0]]

    def drain(self):
        """Reads until the server closes; returns the message types seen."""
        types = []
        try:
            while True:
                types.append(self.read_packet()[0])
        except (EOFError, ConnectionError, socket.timeout):
            pass
        return types

    def close(self):
        self.sock.close()


HELLO = b"SSH-2.0-rawtest\r\n"


def dh_init_with(value_of_p):
    """A group-exchange run that sends e = f(p) once the server has named p."""
    def run(c):
        c.send(HELLO)
        c.version_line()
        c.send(packet(kexinit("diffie-hellman-group-exchange-sha256")))
        c.send(packet(bytes([34]) + struct.pack(">III", 2048, 2048, 8192)))
        while True:
            pkt = c.read_packet()
            if pkt[0] == 31:
                n = struct.unpack(">I", pkt[1:5])[0]
                p = int.from_bytes(pkt[5:5 + n], "big")
                c.send(packet(bytes([32]) + mpint(value_of_p(p))))
                return c.drain()
    return run


CLOSE = None  # in sends(): the client closes its sending side here


def sends(*chunks):
    def run(c):
        for ch in chunks:
            if ch is CLOSE:
                c.sock.shutdown(socket.SHUT_WR)
            else:
                c.send(ch)
        return c.drain()
    return run


class Hardening(unittest.TestCase):
    def setUp(self):
        self.server = Server("--accept-none", "--inactivity-ms", "1500", "--version-ms", "1500")

    def tearDown(self):
        self.server.stop()

    def raw_case(self, run):
        c = RawClient(self.server.port)
        try:
            types = run(c)
        finally:
            c.close()
        return types, self.server.next_end()

    def test_raw_clients(self):
        long_line = b"SSH-2.0-" + b"a" * 300 + b"\r\n"
        cases = [
            # name, client, expected end (substrings)
            ("binary garbage", sends(b"\x00\xff" * 200), ["invalid identification", "longer than 255"]),
            ("NUL in the version line", sends(b"SSH-2.0-a\x00b\r\n"), ["invalid identification", "NUL"]),
            ("version line over 255 bytes", sends(long_line), ["invalid identification", "longer than 255"]),
            ("protocol 1.5", sends(b"SSH-1.5-old\r\n"), ["invalid identification", "unsupported protocol version"]),
            ("too many lines before the version", sends(b"hello\r\n" * 1100), ["too many lines"]),
            ("banner lines then version accepted",
             sends(b"hello\r\nworld\r\n", HELLO, packet(bytes([5]) + string("ssh-userauth"))),
             ["before the key exchange"]),
            ("closed before the version", sends(CLOSE), ["connection closed", "before the identification line"]),
            ("silent client", lambda c: c.drain(), ["time-out", "no identification line within"]),
            ("closed mid-packet", sends(HELLO, b"\x00\x00\x01", CLOSE), ["connection closed by remote host"]),
            ("oversized packet length", sends(HELLO, struct.pack(">I", 1 << 20) + bytes(64)),
             ["protocol error", "over the limit"]),
            ("length not a block multiple", sends(HELLO, struct.pack(">IB", 13, 4) + bytes(13)),
             ["protocol error", "invalid packet length"]),
            ("padding under 4 bytes", sends(HELLO, packet(kexinit(), padlen=3)), ["invalid padding length 3"]),
            ("strict: IGNORE before KEXINIT", sends(HELLO, packet(bytes([2]) + string(b"")),
                                                    packet(kexinit(strict=True))),
             ["KEXINIT was not the first packet"]),
            ("strict: IGNORE during the key exchange", sends(HELLO, packet(kexinit(strict=True)),
                                                             packet(bytes([2]) + string(b""))),
             ["strict key exchange violated: unexpected message 2"]),
            ("service request before the key exchange", sends(HELLO, packet(bytes([5]) + string("ssh-userauth"))),
             ["protocol error", "before the key exchange"]),
            ("no common key exchange", sends(HELLO, packet(kexinit("diffie-hellman-group1-sha1"))),
             ["no common algorithm", "key-exchange"]),
            ("no common cipher", sends(HELLO, packet(kexinit(cipher="aes128-cbc"))), ["no common cipher"]),
            ("all-zero X25519 share", sends(HELLO, packet(kexinit()), packet(bytes([30]) + string(bytes(32)))),
             ["key exchange failed", "invalid X25519 share"]),
            ("short X25519 share", sends(HELLO, packet(kexinit()), packet(bytes([30]) + string(bytes(31)))),
             ["key exchange failed", "invalid X25519 share"]),
            ("DH e = 1", sends(HELLO, packet(kexinit("diffie-hellman-group14-sha256")), packet(bytes([30]) + mpint(1))),
             ["key exchange failed", "out of range"]),
            ("DH e = p - 1", dh_init_with(lambda p: p - 1), ["key exchange failed", "out of range"]),
            ("DH e = p", dh_init_with(lambda p: p), ["key exchange failed", "out of range"]),
            ("client disconnect", sends(HELLO, packet(kexinit()), packet(bytes([1]) + struct.pack(">I", 11)
                                                                         + string("bye") + string(""))),
             ["END clean"]),
        ]
        for name, run, expects in cases:
            with self.subTest(name):
                types, end = self.raw_case(run)
                for e in expects:
                    self.assertIn(e, end, name)

    def test_lenient_without_strict_kex(self):
        # Without strict key exchange, IGNORE before and during the exchange is allowed,
        # and the server answers the client's share with its reply and NEWKEYS.
        share = x25519_public()
        types, end = self.raw_case(sends(HELLO, packet(bytes([2]) + string(b"x")), packet(kexinit()),
                                         packet(bytes([4]) + b"\x00" + string("dbg") + string("")),
                                         packet(bytes([30]) + string(share))))
        self.assertEqual(types[:3], [20, 31, 21])
        # The raw client never sends NEWKEYS; the server gives up after the inactivity time.
        self.assertIn("inactivity time-out expired", end)

    def test_guessed_key_exchange_packet(self):
        # RFC 4253 section 7.1: a packet sent on a guess is used only when the
        # client's first key-exchange and host-key algorithms are the server's
        # first; otherwise it is ignored and the client sends its real one.
        share = lambda: packet(bytes([30]) + string(x25519_public()))
        garbage = packet(bytes([30]) + string(b"a wrong guess"))
        curve_first = Server("--accept-none", "--inactivity-ms", "1500", "--kex", "curve25519-sha256")
        try:
            cases = [
                # name, server, client's packets
                ("server prefers another key exchange", self.server,
                 [packet(kexinit("curve25519-sha256", follows=True)), garbage, share()]),
                ("server prefers another host-key algorithm", curve_first,
                 [packet(kexinit("curve25519-sha256", host_key="rsa-sha2-256,ssh-ed25519", follows=True)),
                  garbage, share()]),
                ("the guess is right", curve_first, [packet(kexinit("curve25519-sha256", follows=True)), share()]),
            ]
            for name, server, chunks in cases:
                with self.subTest(name):
                    c = RawClient(server.port)
                    try:
                        types = sends(HELLO, *chunks)(c)
                    finally:
                        c.close()
                    end = server.next_end()
                    self.assertEqual(types, [20, 31, 21], end)
                    # The raw client never sends NEWKEYS.
                    self.assertIn("inactivity time-out expired", end)
        finally:
            curve_first.stop()

    def test_inactivity_ends_a_session_that_is_not_reading(self):
        asyncssh = asyncssh_module()

        async def stall():
            async with asyncssh.connect("127.0.0.1", self.server.port, username="t", known_hosts=None,
                                        client_keys=None, agent_path=None) as conn:
                await conn.create_process("stall")
                await asyncio.wait_for(conn.wait_closed(), 20)

        asyncio.run(stall())
        self.assertIn("inactivity time-out expired", self.server.next_end())

    def test_after_key_exchange(self):
        asyncssh = asyncssh_module()

        async def unimplemented_answer():
            seen = []
            original = asyncssh.connection.SSHConnection._packet_handlers[3]

            def record(conn, pkttype, pktid, packet):
                seen.append(packet.get_uint32())
                packet.check_end()

            asyncssh.connection.SSHConnection._packet_handlers[3] = record
            try:
                async with asyncssh.connect("127.0.0.1", self.server.port, username="t", known_hosts=None,
                                            client_keys=None, agent_path=None) as conn:
                    conn.send_packet(15, b"abc")
                    seq = (conn._send_seq - 1) & 0xffffffff  # the packet just sent
                    for _ in range(100):
                        if seen:
                            break
                        await asyncio.sleep(0.05)
                    return seq, seen
            finally:
                asyncssh.connection.SSHConnection._packet_handlers[3] = original

        seq, seen = asyncio.run(unimplemented_answer())
        self.assertEqual(seen, [seq], "UNIMPLEMENTED must name the unknown packet")
        self.assertIn("END clean", self.server.next_end())

        async def idle():
            async with asyncssh.connect("127.0.0.1", self.server.port, username="t", known_hosts=None,
                                        client_keys=None, agent_path=None) as conn:
                await asyncio.sleep(4)

        try:
            asyncio.run(idle())
        except Exception:
            pass
        self.assertIn("inactivity time-out expired", self.server.next_end())

    def test_corrupted_packets(self):
        asyncssh = asyncssh_module()

        async def corrupt(cipher, mac):
            flip = asyncio.Event()

            async def pipe(reader, writer, tamper):
                try:
                    while True:
                        data = await reader.read(65536)
                        if not data:
                            break
                        if tamper and flip.is_set():
                            flip.clear()
                            data = data[:-1] + bytes([data[-1] ^ 0x40])
                        writer.write(data)
                        await writer.drain()
                except ConnectionError:
                    pass
                finally:
                    writer.close()

            async def handle(creader, cwriter):
                sreader, swriter = await asyncio.open_connection("127.0.0.1", self.server.port)
                await asyncio.gather(pipe(creader, swriter, True), pipe(sreader, cwriter, False))

            proxy = await asyncio.start_server(handle, "127.0.0.1", 0)
            port = proxy.sockets[0].getsockname()[1]
            try:
                async with asyncssh.connect("127.0.0.1", port, username="t", known_hosts=None, client_keys=None,
                                            agent_path=None, encryption_algs=[cipher], mac_algs=[mac]) as conn:
                    flip.set()
                    try:
                        await asyncio.wait_for(conn.create_process("cat"), 10)
                    except Exception:
                        pass
            except Exception:
                pass
            finally:
                proxy.close()

        for cipher, mac in [("chacha20-poly1305@openssh.com", "hmac-sha2-256"),
                            ("aes256-gcm@openssh.com", "hmac-sha2-256"),
                            ("aes256-ctr", "hmac-sha2-512-etm@openssh.com"),
                            ("aes128-ctr", "hmac-sha2-256")]:
            with self.subTest(cipher=cipher, mac=mac):
                asyncio.run(corrupt(cipher, mac))
                self.assertIn("MAC check failed: message authentication check failed", self.server.next_end())


GROUPS = {"openssh": OpenSsh, "kex": AsyncsshKex, "rekey": Rekey, "hardening": Hardening}


def main():
    global SERVER, TMP
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("group", choices=sorted(GROUPS))
    args, rest = ap.parse_known_args()
    SERVER = args.server
    with tempfile.TemporaryDirectory() as tmp:
        TMP = tmp
        suite = unittest.TestLoader().loadTestsFromTestCase(GROUPS[args.group])
        res = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if res.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
