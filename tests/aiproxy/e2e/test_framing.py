"""Request framing over raw sockets: heads whose body length cannot be told
for sure are refused and the connection closed, so no body byte is ever read
as a request of its own; broken or stalled chunked bodies get 400 "body\\n"."""

import time
import unittest

from harness import Conn, Proxy, Upstream, exchange

ORIGIN = "http://127.0.0.1:7000"
TARGET = b"/ai/codex/responses?mode=echo"
# What a smuggled request would look like; the upstream must never see it.
SMUGGLED = (b"GET /ai/codex/models?mode=echo&smuggled=1 HTTP/1.1\r\nHost: proxy.test\r\nOrigin: " +
            ORIGIN.encode() + b"\r\n\r\n")


def head(*lines, version=b"HTTP/1.1", host=True):
    out = b"POST " + TARGET + b" " + version + b"\r\n"
    if host:
        out += b"Host: proxy.test\r\n"
    out += b"Origin: " + ORIGIN.encode() + b"\r\n"
    for line in lines:
        out += line + b"\r\n"
    return out + b"\r\n"


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream()
        cls.proxy = Proxy(upstream=f"http://127.0.0.1:{cls.up.port}", origins=ORIGIN, body_idle_ms=400)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.up.close()

    def exchange(self, raw):
        return exchange(self.proxy.port, raw, timeout=10)

    def test_heads_that_cannot_be_framed_are_refused(self):
        chunked_smuggle = b"0\r\n\r\n" + SMUGGLED
        # head, bytes after it -> status
        cases = [
            (head(b"Transfer-Encoding: chunked, identity"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: xchunked"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: identity"), SMUGGLED, 400),
            (head(b"Transfer-Encoding: gzip"), SMUGGLED, 400),
            (head(b"Transfer-Encoding: "), SMUGGLED, 400),
            (head(b"Transfer-Encoding: chunked, chunked"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: identity"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: gzip, chunked"), chunked_smuggle, 501),
            (head(b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"), chunked_smuggle, 501),
            (head(b"Transfer-Encoding: chunked", b"Content-Length: 5"), chunked_smuggle, 400),
            (head(b"Content-Length: 5", b"Transfer-Encoding: chunked"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: identity", b"Content-Length: 5"), b"abcde" + SMUGGLED, 400),
            (head(b"Transfer-Encoding: chunked", version=b"HTTP/1.0"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding: chunked\r\n , identity"), chunked_smuggle, 400),
            (head(b"Transfer-Encoding : chunked"), chunked_smuggle, 400),
            (head(b"Content-Length: 5", b"Content-Length: 6"), b"abcdef" + SMUGGLED, 400),
            (head(b"Content-Length: 5, 6"), b"abcdef" + SMUGGLED, 400),
            (head(b"Content-Length: +5"), b"abcde" + SMUGGLED, 400),
            (head(b"Content-Length: 0x5"), b"abcde" + SMUGGLED, 400),
            (head(b"Content-Length: 5 5"), b"abcde" + SMUGGLED, 400),
            (head(host=False), b"", 400),
            (head(b"Host: other.test"), b"", 400),
            (head(b"Host: a b", host=False), b"", 400),
            (head(b"Host: user@proxy.test", host=False), b"", 400),
            (head(b"X-A: one\rtwo"), b"", 400),
            (head(b"X-A: one\x00two"), b"", 400),
            (head(b"X-A: one\ntwo"), b"", 400),
            (b"POST " + TARGET + b" HTTP/1.1\r\n Host: proxy.test\r\nOrigin: " + ORIGIN.encode() + b"\r\n\r\n", b"",
             400),
            (b"POST " + TARGET + b" HTTP/1.1\nHost: proxy.test\nOrigin: " + ORIGIN.encode() + b"\n\n", SMUGGLED,
             400),
            (b"POST " + TARGET + b"\r HTTP/1.1\r\nHost: proxy.test\r\n\r\n", SMUGGLED, 400),
            (b"POST " + TARGET + b" HTTP/1.1 \r\nHost: proxy.test\r\n\r\n", SMUGGLED, 400),
        ]
        for raw, rest, status in cases:
            with self.subTest(head=raw, rest=rest[:12]):
                before = len(self.up.requests)
                r, closed = self.exchange(raw + rest)
                self.assertEqual(r.status, status)
                self.assertTrue(closed)
                time.sleep(0.05)
                self.assertEqual(len(self.up.requests), before, self.up.requests[before:])

    def test_heads_that_frame_cleanly_are_served(self):
        # head, body bytes -> body length the upstream sees
        cases = [
            (head(b"Transfer-Encoding: chunked"), b"3\r\nabc\r\n0\r\n\r\n", 3),
            (head(b"Transfer-Encoding: Chunked"), b"3\r\nabc\r\n0\r\n\r\n", 3),
            (head(b"Transfer-Encoding:  chunked \t"), b"3\r\nabc\r\n0\r\n\r\n", 3),
            (head(b"Transfer-Encoding: ,chunked"), b"3\r\nabc\r\n0\r\n\r\n", 3),
            (head(b"Content-Length: 3"), b"abc", 3),
            (head(b"Content-Length: 3, 3"), b"abc", 3),
            (head(b"Content-Length: 3", b"Content-Length: 3"), b"abc", 3),
            (head(b"Content-Length: 3", version=b"HTTP/1.0", host=False), b"abc", 3),
            (head(b"Host:", host=False), b"", 0),
            (head(b"Host: [::1]:8080", host=False), b"", 0),
            (head(b"Host: xn--d1acufc.example:80", host=False), b"", 0),
            (head(b"X-A: folded\r\n value"), b"", 0),
        ]
        for raw, body, length in cases:
            with self.subTest(head=raw):
                before = len(self.up.requests)
                c = Conn(self.proxy.port, timeout=10)
                try:
                    c.send(raw + body)
                    r = c.read_response()
                    self.assertEqual(r.status, 200, r.body)
                    self.assertEqual(self.up.requests[before]["body_length"], length)
                    if b"HTTP/1.0" not in raw:
                        # The connection goes on: the next request is read after the body.
                        c.send(SMUGGLED)
                        self.assertEqual(c.read_response().status, 200)
                        self.assertEqual(len(self.up.requests), before + 2)
                finally:
                    c.close()

    def test_broken_chunked_bodies(self):
        bodies = [
            b"3\nabc\n0\n\n",
            b"3\r\nabc\n0\r\n\r\n",
            b"3\r\nabcX\r\n0\r\n\r\n",
            b"g\r\nabc\r\n0\r\n\r\n",
            b"\r\nabc\r\n0\r\n\r\n",
            b"3 \r\nabc\r\n0\r\n\r\n",
            b"3;a\rb\r\nabc\r\n0\r\n\r\n",
            b"3;a\nb\r\nabc\r\n0\r\n\r\n",
            b"0\r\nx-t: 1\n\r\n",
            b"0\r\nnot a trailer\r\n\r\n",
            b"0\r\nx-t: 1\r\n folded\r\n\r\n",
            b"0" * 5000 + b"3\r\nabc\r\n0\r\n\r\n",
            b"ffffffffffffffffffffff\r\n",
        ]
        for body in bodies:
            with self.subTest(body=body[:24]):
                before = len(self.up.requests)
                r, closed = self.exchange(head(b"Transfer-Encoding: chunked") + body + SMUGGLED)
                expected = (413, b"body too large\n") if body.startswith(b"ffff") else (400, b"body\n")
                self.assertEqual((r.status, r.body), expected)
                self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
                self.assertTrue(closed)
                self.assertEqual(len(self.up.requests), before)

    def test_chunk_extensions_and_trailers_are_accepted(self):
        before = len(self.up.requests)
        body = b"3;name=value;q=\"a;b\"\r\nabc\r\n02 ; x\r\nde\r\n0;end\r\nx-t: 1\r\nx-u:\r\n\r\n"
        r, _ = self.exchange(head(b"Transfer-Encoding: chunked", b"Connection: close") + body)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.up.requests[before]["body"], b"abcde")


class StalledBodies(unittest.TestCase):
    def test_stalled_body_gets_400_and_gives_back_its_place(self):
        up = Upstream()
        proxy = Proxy(upstream=f"http://127.0.0.1:{up.port}", origins=ORIGIN, max_inflight=1, body_idle_ms=300)
        try:
            # A body that stops arriving, with a length and chunked.
            for partial in (head(b"Content-Length: 10") + b"abc", head(b"Transfer-Encoding: chunked") + b"5\r\nab"):
                with self.subTest(partial=partial[-20:]):
                    c = Conn(proxy.port, timeout=10)
                    try:
                        c.send(partial)
                        r = c.read_response()
                        self.assertEqual((r.status, r.body), (400, b"body\n"))
                        self.assertTrue(c.closed_by_peer(timeout=5))
                    finally:
                        c.close()
                    c = Conn(proxy.port, timeout=10)
                    try:
                        c.send(head(b"Content-Length: 2") + b"{}")
                        self.assertEqual(c.read_response().status, 200)
                    finally:
                        c.close()
            self.assertEqual(len(up.requests), 2)
        finally:
            proxy.close()
            up.close()


if __name__ == "__main__":
    unittest.main()
