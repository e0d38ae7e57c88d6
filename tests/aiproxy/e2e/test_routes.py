"""Routes, origin checks, relay-made answers and the connection driver, over real HTTP."""

import unittest

from harness import Conn, Proxy, Upstream, build_request, request

BANNER = b"tovira-relay: AI proxy for the web client (POST /ai/codex/responses).\n"
ALLOWED = "http://127.0.0.1:3000"
PLAIN = ["content-type", "cache-control"]
PLAIN_CORS = PLAIN + ["access-control-allow-origin", "vary"]
PREFLIGHT_HEADERS = ("authorization, content-type, chatgpt-account-id, openai-beta, session-id, "
                     "x-client-request-id, originator, accept")


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = Upstream()
        cls.proxy = Proxy(upstream=f"http://127.0.0.1:{cls.upstream.port}/base//",
                          origins=" http://127.0.0.1:* ,, https://app.example,")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.upstream.close()

    def test_relay_made_answers(self):
        o = [("Origin", ALLOWED)]
        # method, target, headers, status, body, header names in order (without the framing ones)
        cases = [
            ("GET", "/", [], 200, BANNER, PLAIN_CORS + ["x-tovira-origin", "access-control-expose-headers"]),
            ("GET", "/ai?x=1", [], 200, BANNER, None),
            ("GET", "/?q", [], 200, BANNER, None),
            ("DELETE", "/", [], 200, BANNER, None),
            ("PUT", "/ai/", o, 200, BANNER, None),
            ("GET", "/ai/codex", o, 404, b"not found\n", PLAIN),
            ("GET", "/AI/", o, 404, b"not found\n", PLAIN),
            ("GET", "/ai//", o, 404, b"not found\n", PLAIN),
            ("GET", "/ai/codexx", o, 404, b"not found\n", PLAIN),
            ("GET", "/ai/codex/models", [], 403, b"origin not allowed\n", PLAIN),
            ("GET", "/ai/codex/models", [("Origin", "http://evil.example")], 403, b"origin not allowed\n", PLAIN),
            ("GET", "/ai/codex/models", [("Origin", b"http://127.0.0.1:30\x80")], 403, b"origin not allowed\n",
             PLAIN),
            ("GET", "/ai/codex/models", [("Origin", "https://app.example/")], 403, b"origin not allowed\n", PLAIN),
            ("OPTIONS", "/ai/codex/anything", [], 403, b"origin not allowed\n", PLAIN),
            ("OPTIONS", "/ai/codex/anything", o, 204, b"",
             PLAIN_CORS + ["access-control-allow-methods", "access-control-allow-headers", "access-control-max-age"]),
            ("GET", "/ai/codex/models/", o, 404, b"path not proxied\n", PLAIN_CORS),
            ("GET", "/ai/codex/Models", o, 404, b"path not proxied\n", PLAIN_CORS),
            ("GET", "/ai/codex/models/x", o, 404, b"path not proxied\n", PLAIN_CORS),
            ("HEAD", "/ai/codex/models", o, 405, b"", PLAIN_CORS),
            ("PUT", "/ai/codex/responses", o, 405, b"method\n", PLAIN_CORS),
            ("PATCH", "/ai/codex/models", o, 405, b"method\n", PLAIN_CORS),
            ("POST", "/ai/codex/responses", o + [("Content-Length", str(8388609))], 413, b"body too large\n",
             PLAIN_CORS),
        ]
        for method, target, headers, status, body, names in cases:
            with self.subTest(method=method, target=target, headers=headers):
                r = request(self.proxy.port, method, target, headers)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)
                self.assertIsNotNone(r.header("date"))
                if names is not None:
                    self.assertEqual(r.names(), names)
                if names == PLAIN or (names and names[:4] == PLAIN_CORS):
                    self.assertEqual(r.header("content-type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("cache-control"), "no-store")
                if names and names[:4] == PLAIN_CORS and status != 200:
                    self.assertEqual(r.header("access-control-allow-origin"), ALLOWED)
                    self.assertEqual(r.header("vary"), "Origin")
                if status == 405 and method == "HEAD":
                    self.assertEqual(r.header("content-length"), "7")

    def test_banner_origin_verdict(self):
        cases = [([], "refused"), ([("Origin", ALLOWED)], "allowed"), ([("Origin", "https://app.example")], "allowed"),
                 ([("Origin", b"https://app.example\xff")], "refused"), ([("Origin", "http://localhost:1")], "refused")]
        for headers, verdict in cases:
            with self.subTest(headers=headers):
                r = request(self.proxy.port, "GET", "/", headers)
                self.assertEqual(r.header("x-tovira-origin"), verdict)
                self.assertEqual(r.header("access-control-allow-origin"), "*")
                self.assertEqual(r.header("access-control-expose-headers"), "x-tovira-origin")
                self.assertEqual(r.header("content-length"), "70")

    def test_preflight_values(self):
        r = request(self.proxy.port, "OPTIONS", "/ai/codex/whatever?x",
                    [("Origin", ALLOWED), ("Access-Control-Request-Method", "DELETE")])
        self.assertEqual(r.status, 204)
        self.assertIsNone(r.header("content-length"))
        self.assertEqual(r.header("access-control-allow-methods"), "GET, POST, OPTIONS")
        self.assertEqual(r.header("access-control-allow-headers"), PREFLIGHT_HEADERS)
        self.assertEqual(r.header("access-control-max-age"), "600")
        self.assertEqual(r.header("access-control-allow-origin"), ALLOWED)

    def test_two_requests_on_one_connection(self):
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/ai/codex/nope", [("Origin", ALLOWED)]) +
                   build_request("GET", "/ai/codex/models?mode=echo", [("Origin", ALLOWED)]))
            first = c.read_response()
            second = c.read_response()
            self.assertEqual((first.status, first.body), (404, b"path not proxied\n"))
            self.assertEqual(second.status, 200)
            self.assertTrue(second.complete)
            self.assertIn(b"/base/models?mode=echo", second.body)
            # Still open for a third.
            c.send(build_request("GET", "/", []))
            self.assertEqual(c.read_response().body, BANNER)
        finally:
            c.close()

    def test_http10_streamed_answer_is_close_delimited(self):
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/ai/codex/models?mode=echo", [("Origin", ALLOWED)], version="HTTP/1.0"))
            r = c.read_response()
            self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("transfer-encoding"))
            self.assertIsNone(r.header("content-length"))
            self.assertIn(b'"path": "/base/models?mode=echo"', r.body)
        finally:
            c.close()

    def test_http10_keep_alive_for_plain_answers(self):
        c = Conn(self.proxy.port)
        try:
            c.send(build_request("GET", "/", [("Connection", "keep-alive")], version="HTTP/1.0"))
            r = c.read_response()
            self.assertEqual(r.header("connection"), "keep-alive")
            c.send(build_request("GET", "/ai", [], version="HTTP/1.0"))
            self.assertEqual(c.read_response().body, BANNER)
            self.assertTrue(c.closed_by_peer())
        finally:
            c.close()

    def test_expect_continue_only_when_the_body_is_read(self):
        cases = [("/ai/codex/responses?mode=echo", [("Origin", ALLOWED)], [100], 200),
                 ("/ai/codex/responses", [], [], 403),
                 ("/ai/codex/other", [("Origin", ALLOWED)], [], 404)]
        for target, headers, interim, status in cases:
            with self.subTest(target=target):
                c = Conn(self.proxy.port)
                try:
                    c.send(build_request("POST", target, headers + [("Expect", "100-continue"),
                                                                     ("Content-Length", "5")]))
                    resp, is_interim = c.read_head()
                    if is_interim:
                        c.send(b"hello")
                        resp = c.read_response()
                        resp.interim = [100]
                    self.assertEqual(resp.interim, interim)
                    self.assertEqual(resp.status, status)
                finally:
                    c.close()

    def test_malformed_heads(self):
        cases = [(b"GARBAGE\r\n\r\n", 400), (b"GET / HTTP/1.1\r\nbad header\r\n\r\n", 400),
                 (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", 414),
                 (b"GET / HTTP/1.1\r\nx-big: " + b"a" * 20000 + b"\r\n\r\n", 431)]
        for raw, status in cases:
            with self.subTest(raw=raw[:30]):
                c = Conn(self.proxy.port)
                try:
                    c.send(raw)
                    r = c.read_response()
                    self.assertEqual(r.status, status)
                    self.assertIsNotNone(r.header("date"))
                    self.assertTrue(c.closed_by_peer())
                finally:
                    c.close()

    def test_http2_preface_gets_no_answer(self):
        c = Conn(self.proxy.port)
        try:
            c.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            self.assertTrue(c.closed_by_peer())
        finally:
            c.close()
        self.proxy.wait_line("DEBUG tovira_relay::aiproxy: ai proxy 127.0.0.1:")

    def test_idle_connection_stays_open(self):
        c = Conn(self.proxy.port)
        try:
            self.assertFalse(c.closed_by_peer(timeout=0.5))
            c.send(build_request("GET", "/", []))
            self.assertEqual(c.read_response().status, 200)
        finally:
            c.close()


class Limits(unittest.TestCase):
    def test_no_requests_in_flight_allowed(self):
        up = Upstream()
        proxy = Proxy(upstream=f"http://127.0.0.1:{up.port}", origins="", max_inflight=0)
        try:
            # An empty list refuses every origin.
            r = request(proxy.port, "GET", "/ai/codex/models", [("Origin", ALLOWED)])
            self.assertEqual(r.status, 403)
            self.assertEqual(request(proxy.port, "GET", "/", [("Origin", ALLOWED)]).header("x-tovira-origin"),
                             "refused")
        finally:
            proxy.close()
        proxy = Proxy(upstream=f"http://127.0.0.1:{up.port}", origins=ALLOWED, max_inflight=0)
        try:
            for method in ("GET", "POST"):
                for target in ("/ai/codex/models", "/ai/codex/responses"):
                    with self.subTest(method=method, target=target):
                        r = request(proxy.port, method, target, [("Origin", ALLOWED)], body=b"{}")
                        self.assertEqual((r.status, r.body), (503, b"busy\n"))
                        self.assertEqual(r.header("access-control-allow-origin"), ALLOWED)
            self.assertEqual(request(proxy.port, "OPTIONS", "/ai/codex/models", [("Origin", ALLOWED)]).status, 204)
            self.assertEqual(up.requests, [])
        finally:
            proxy.close()
            up.close()


if __name__ == "__main__":
    unittest.main()
