"""What goes to the upstream and what comes back from it, over real HTTP."""

import ctypes
import json
import os
import socket
import struct
import time
import unittest

from harness import Conn, Proxy, Upstream, build_request, exchange, request

ORIGIN = "http://127.0.0.1:5173"
O = [("Origin", ORIGIN)]


def upstream_headers(record):
    return [(n.lower(), v) for n, v in record["headers"]]


class Forwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream()
        cls.proxy = Proxy(upstream=f"http://127.0.0.1:{cls.up.port}/backend-api/codex//", origins=ORIGIN)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.up.close()

    def forward(self, method, target, headers=(), body=None):
        before = len(self.up.requests)
        r = request(self.proxy.port, method, target, list(O) + list(headers), body)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(len(self.up.requests), before + 1)
        return r, self.up.requests[-1]

    def test_request_headers_sent_upstream(self):
        host = f"127.0.0.1:{self.up.port}"
        base = [("host", host), ("accept", "*/*"), ("originator", "tovira"), ("user-agent", "tovira-relay/0.0.1")]
        # browser headers -> the headers the upstream sees, in order
        cases = [
            ([], base),
            ([("User-Agent", "Mozilla/5.0"), ("Cookie", "a=b"), ("Referer", "x"), ("Content-Length", "0")], base),
            ([("Accept", "text/event-stream")],
             [("host", host), ("accept", "text/event-stream"), ("originator", "tovira"),
              ("user-agent", "tovira-relay/0.0.1")]),
            ([("OriGinator", "web"), ("x-client-request-id", "c1"), ("Session-Id", "s1"), ("openai-beta", "b"),
              ("Accept", "a"), ("chatgpt-account-id", "acct"), ("Authorization", "Bearer 1"),
              ("authorization", "Bearer 2")],
             [("host", host), ("authorization", "Bearer 1"), ("authorization", "Bearer 2"),
              ("chatgpt-account-id", "acct"), ("accept", "a"), ("openai-beta", "b"), ("session-id", "s1"),
              ("x-client-request-id", "c1"), ("originator", "web"), ("user-agent", "tovira-relay/0.0.1")]),
            ([("originator", "")],
             [("host", host), ("accept", "*/*"), ("originator", ""), ("user-agent", "tovira-relay/0.0.1")]),
        ]
        for sent, expected in cases:
            with self.subTest(sent=sent):
                _, rec = self.forward("GET", "/ai/codex/models?mode=echo", sent)
                self.assertEqual(upstream_headers(rec), expected)

    def test_url_method_and_body(self):
        # method, target, body -> upstream path, body length, content-length header present
        big = b"x" * 8388608
        cases = [
            ("GET", "/ai/codex/models?mode=echo", None, "/backend-api/codex/models?mode=echo", 0, False),
            ("POST", "/ai/codex/responses?mode=echo&a=%20b", b'{"q":1}',
             "/backend-api/codex/responses?mode=echo&a=%20b", 7, True),
            ("POST", "/ai/codex/responses?mode=echo", b"", "/backend-api/codex/responses?mode=echo", 0, False),
            ("POST", "/ai/codex/responses?mode=echo", big, "/backend-api/codex/responses?mode=echo", len(big), True),
            ("GET", "/ai/codex/models?mode=echo&", b"abc", "/backend-api/codex/models?mode=echo&", 3, True),
        ]
        for method, target, body, path, length, has_length in cases:
            with self.subTest(method=method, target=target, body=None if body is None else len(body)):
                _, rec = self.forward(method, target, [("Content-Type", "application/json")] if body else [],
                                      body)
                self.assertEqual(rec["method"], method)
                self.assertEqual(rec["path"], path)
                self.assertEqual(rec["body_length"], length)
                names = [n for n, _ in upstream_headers(rec)]
                self.assertEqual("content-length" in names, has_length)
                self.assertNotIn("expect", names)
                if body == big:
                    self.assertEqual(rec["body"], big)

    def test_bare_question_mark_stays_in_the_url(self):
        # The upstream's answer names the path it saw; the query marks the mode.
        _, rec = self.forward("GET", "/ai/codex/models?mode=echo", [])
        self.assertTrue(rec["path"].endswith("?mode=echo"))
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/ai/codex/models?", O))
            r = c.read_response()
        finally:
            c.close()
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.body)["path"], "/backend-api/codex/models?")

    def test_body_without_content_type_gets_none_added(self):
        _, rec = self.forward("POST", "/ai/codex/responses?mode=echo", [], b"raw")
        self.assertNotIn("content-type", [n for n, _ in upstream_headers(rec)])

    def test_body_one_byte_over_the_limit(self):
        before = len(self.up.requests)
        for framing in ("length", "chunked"):
            with self.subTest(framing=framing):
                body = b"y" * 8388609
                if framing == "length":
                    raw = build_request("POST", "/ai/codex/responses", O, body)
                else:
                    raw = build_request("POST", "/ai/codex/responses", O + [("Transfer-Encoding", "chunked")]) + \
                        b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
                r, _ = exchange(self.proxy.port, raw)
                self.assertEqual((r.status, r.body), (413, b"body too large\n"))
        self.assertEqual(len(self.up.requests), before)

    def test_broken_request_body(self):
        before = len(self.up.requests)
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("POST", "/ai/codex/responses", O + [("Transfer-Encoding", "chunked")]) +
                   b"zz\r\nnot a chunk\r\n")
            r = c.read_response()
        finally:
            c.close()
        self.assertEqual((r.status, r.body), (400, b"body\n"))
        self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
        self.assertEqual(len(self.up.requests), before)

    def test_answer_headers_filtered_and_exposed(self):
        r, _ = self.forward("GET", "/ai/codex/models?mode=echo")
        self.assertEqual(r.names(), ["x-request-id", "content-type", "x-codex-b", "x-codex-b", "x-codex-a",
                                     "access-control-allow-origin", "access-control-expose-headers", "vary",
                                     "cache-control"])
        self.assertEqual([v for n, v in r.headers if n == "x-codex-b"], ["b1", "b2"])
        self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
        self.assertEqual(r.header("access-control-expose-headers"), "content-type, x-codex-a, x-codex-b, x-request-id")
        self.assertEqual(r.header("vary"), "Origin")
        self.assertEqual(r.header("cache-control"), "no-store")
        self.assertEqual(r.header("transfer-encoding"), "chunked")
        self.assertTrue(r.complete)

    def test_answer_without_passed_headers(self):
        r, _ = self.forward("GET", "/ai/codex/models?mode=noheaders")
        self.assertEqual(r.names(), ["access-control-allow-origin", "access-control-expose-headers", "vary",
                                     "cache-control"])
        self.assertEqual(r.header("access-control-expose-headers"), "")
        self.assertEqual(r.body, b"ok")

    def test_no_content_answer_has_no_body_framing(self):
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/ai/codex/models?mode=nocontent", O))
            r = c.read_response()
            self.assertEqual(r.status, 204)
            self.assertIsNone(r.header("transfer-encoding"))
            self.assertIsNone(r.header("content-length"))
            self.assertEqual(r.header("x-request-id"), "empty")
            # The connection goes on with the next request.
            c.send(build_request("GET", "/ai/codex/models?mode=status500", O))
            self.assertEqual(c.read_response().status, 500)
        finally:
            c.close()

    def test_error_status_passed_through(self):
        r = request(self.proxy.port, "GET", "/ai/codex/models?mode=status500", O)
        self.assertEqual(r.status, 500)
        self.assertEqual(r.body, b"upstream failed")
        self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
        self.assertTrue(r.complete)

    def test_trailers_dropped_data_intact(self):
        r = request(self.proxy.port, "GET", "/ai/codex/models?mode=trailers", O)
        self.assertTrue(r.complete)
        self.assertEqual(r.body, b"part one,part two")
        self.assertEqual(r.trailers, [])

    def test_broken_upstream_body(self):
        r = request(self.proxy.port, "GET", "/ai/codex/models?mode=broken", O)
        self.assertEqual(r.status, 200)
        self.assertFalse(r.complete)
        self.assertEqual(r.body, b"0123456789")
        line = self.proxy.wait_line("ai proxy upstream body: ")
        self.assertIn(" WARN tovira_relay::aiproxy: ai proxy upstream body: ", line)

    def test_oversized_answer_heads_give_502(self):
        # header bytes, header count -> status
        cases = [(60000, 1, 200), (65534, 1, 502), (200000, 1, 502), (70000, 700, 502)]
        for size, count, status in cases:
            with self.subTest(size=size, count=count):
                target = f"/ai/codex/models?mode=bighead&size={size}&count={count}"
                r = request(self.proxy.port, "GET", target, O)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual(len(r.header("x-codex-big0")), size)
                    self.assertEqual(r.body, b"ok")
                    continue
                self.assertTrue(r.body.startswith(b"upstream: "), r.body)
                self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
                url = f"http://127.0.0.1:{self.up.port}/backend-api/codex{target[len('/ai/codex'):]}"
                line = self.proxy.wait_line(f"ai proxy upstream {url}: ")
                self.assertIn(" WARN tovira_relay::aiproxy: ", line)
                self.assertEqual(line.split(f"ai proxy upstream {url}: ", 1)[1], r.body[10:-1].decode())

    def test_control_bytes_in_answer_headers_become_spaces(self):
        r = request(self.proxy.port, "GET", "/ai/codex/models?mode=badheader", O)
        self.assertEqual(r.status, 200)
        self.assertIn(b"\r\nx-codex-a: one two\r\nx-codex-b: tab here\r\naccess-control-allow-origin", r.raw_head)
        self.assertEqual(r.body, b"ok")

    def test_small_answers_arrive_in_one_segment(self):
        # Offset of tcpi_data_segs_in in Linux's struct tcp_info.
        def data_segments_in(sock):
            return struct.unpack_from("I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256), 152)[0]

        for target in ("/", "/ai/codex/nothing", "/ai/codex/models?mode=single"):
            with self.subTest(target=target):
                c = Conn(self.proxy.port)
                try:
                    for _ in range(3):
                        before = data_segments_in(c.sock)
                        c.send(build_request("GET", target, O))
                        r = c.read_response()
                        self.assertTrue(r.complete)
                        self.assertEqual(data_segments_in(c.sock) - before, 1)
                finally:
                    c.close()

    def test_accepted_sockets_have_no_delay(self):
        # The proxy's end of our connection, borrowed through pidfd_getfd(2).
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/", []))
            c.read_response()
            local = c.sock.getsockname()
            pid = self.proxy.proc.pid
            libc = ctypes.CDLL(None, use_errno=True)
            pidfd = os.pidfd_open(pid)
            flags = []
            try:
                for name in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                            continue
                    except OSError:
                        continue
                    fd = libc.syscall(438, pidfd, int(name), 0)
                    if fd < 0:
                        self.skipTest(f"pidfd_getfd: {os.strerror(ctypes.get_errno())}")
                    s = socket.socket(fileno=fd)
                    try:
                        if s.type == socket.SOCK_STREAM and s.getpeername() == local:
                            flags.append(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
                    except OSError:
                        pass
                    finally:
                        s.close()
            finally:
                os.close(pidfd)
            self.assertEqual(len(flags), 1)
            self.assertNotEqual(flags[0], 0)
        finally:
            c.close()

    def test_event_stream_chunks_arrive_one_by_one(self):
        c = Conn(self.proxy.port)
        seen = []

        def on_chunk(data):
            seen.append((data, self.up.finished.is_set()))
            self.up.gate.release()  # only now may the upstream send the next event

        try:
            c.send(build_request("POST", "/ai/codex/responses?mode=sse", O + [("Accept", "text/event-stream")],
                                 b"{}"))
            r = c.read_response(on_chunk=on_chunk)
        finally:
            c.close()
        self.assertEqual(r.header("content-type"), "text/event-stream")
        self.assertTrue(r.complete)
        self.assertEqual([d for d, _ in seen], [b"data: event 0\n\n", b"data: event 1\n\n", b"data: event 2\n\n"])
        # The first two reached us while the upstream was still waiting to send more.
        self.assertEqual([f for _, f in seen[:2]], [False, False])
        self.assertEqual(self.up.gate_results[-2:], [True, True])


class Failures(unittest.TestCase):
    def test_unreachable_upstream(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        cases = [(f"http://127.0.0.1:{port}/api", f"http://127.0.0.1:{port}/api/models"),
                 ("not a url", "not a url/models"),
                 ("ftp://127.0.0.1:1/x", "ftp://127.0.0.1:1/x/models")]
        for upstream, url in cases:
            with self.subTest(upstream=upstream):
                proxy = Proxy(upstream=upstream, origins=ORIGIN)
                try:
                    r = request(proxy.port, "GET", "/ai/codex/models", O)
                    self.assertEqual(r.status, 502)
                    self.assertTrue(r.body.startswith(b"upstream: "), r.body)
                    self.assertTrue(r.body.endswith(b"\n"))
                    self.assertEqual(r.header("access-control-allow-origin"), ORIGIN)
                    line = proxy.wait_line(f"ai proxy upstream {url}: ")
                    self.assertIn(" WARN tovira_relay::aiproxy: ", line)
                    self.assertEqual(line.split(f"ai proxy upstream {url}: ", 1)[1],
                                     r.body[len(b"upstream: "):-1].decode())
                finally:
                    proxy.close()

    def test_client_gone_gives_back_its_in_flight_place(self):
        up = Upstream()
        proxy = Proxy(upstream=f"http://127.0.0.1:{up.port}", origins=ORIGIN, max_inflight=1)

        def answer_once_free():
            """Sends a request again while it is answered 503 (the place is
            still taken), for up to five seconds; returns the last answer."""
            deadline = time.monotonic() + 5
            while True:
                r = request(proxy.port, "GET", "/ai/codex/models?mode=echo", O)
                if r.status != 503 or time.monotonic() > deadline:
                    return r
                time.sleep(0.05)

        try:
            waiting = Conn(proxy.port)
            waiting.send(build_request("GET", "/ai/codex/models?mode=slow", O))
            deadline = time.monotonic() + 5
            while not up.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(len(up.requests), 1)
            busy = request(proxy.port, "GET", "/ai/codex/models?mode=echo", O)
            self.assertEqual((busy.status, busy.body), (503, b"busy\n"))
            waiting.close()
            proxy.wait_line("DEBUG tovira_relay::aiproxy: ai proxy 127.0.0.1:")
            # Going away is not an upstream failure: nothing but the DEBUG line is written.
            self.assertEqual([line for line in proxy.lines if "ai proxy upstream" in line], [])
            self.assertEqual(answer_once_free().status, 200)
            # A client that goes away while its body is read gives its place back too.
            half = Conn(proxy.port)
            half.send(build_request("POST", "/ai/codex/responses?mode=echo", O + [("Content-Length", "10")]) +
                      b"abc")
            time.sleep(0.2)
            half.close()
            self.assertEqual(answer_once_free().status, 200)
        finally:
            proxy.close()
            up.close()


if __name__ == "__main__":
    unittest.main()
