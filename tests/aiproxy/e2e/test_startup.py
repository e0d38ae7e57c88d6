"""Start-up of the AI proxy: the fourth line, binding, and the trust store check."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import SERVER, TIMEOUT, Proxy, request


class Startup(unittest.TestCase):
    def test_fourth_line_and_listener_line(self):
        proxy = Proxy(http="127.0.0.1:0", upstream="http://127.0.0.1:9/backend-api/codex//")
        try:
            self.assertEqual(proxy.lines[0], "ai proxy: http://127.0.0.1:0/ai/codex/* -> http://127.0.0.1:9/backend-api/codex//")
            info = proxy.wait_line("ai proxy on ")
            self.assertTrue(info.endswith(
                "  INFO tovira_relay::aiproxy: ai proxy on http://127.0.0.1:0/ai/ -> http://127.0.0.1:9/backend-api/codex"),
                info)
        finally:
            proxy.close()

    def test_bind_failures_are_logged_and_the_process_runs_on(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        cases = [(f"127.0.0.1:{port}", f"ai proxy: binding 127.0.0.1:{port}: Address already in use"),
                 ("localhost", "ai proxy: binding localhost: "),
                 ("127.0.0.1:65536", "ai proxy: binding 127.0.0.1:65536: "),
                 ("name.invalid:80", "ai proxy: binding name.invalid:80: ")]
        try:
            for address, text in cases:
                with self.subTest(address=address):
                    proxy = Proxy(http=address, wait_ready=False)
                    try:
                        line = proxy.wait_line("ai proxy: binding", timeout=60)
                        self.assertIn(" WARN tovira_relay: " + text, line)
                        self.assertEqual(proxy.lines[0], f"ai proxy: http://{address}/ai/codex/* -> http://127.0.0.1:9")
                        time.sleep(0.2)
                        self.assertIsNone(proxy.proc.poll())
                    finally:
                        proxy.close()
        finally:
            taken.close()

    def test_host_name_is_looked_up(self):
        proxy = Proxy(http="localhost:0")
        try:
            self.assertEqual(request(proxy.port, "GET", "/ai", []).status, 200)
        finally:
            proxy.close()

    def test_empty_trust_store_ends_start_up(self):
        with tempfile.TemporaryDirectory() as d:
            empty = os.path.join(d, "empty.pem")
            open(empty, "w").close()
            for env in ({"SSL_CERT_FILE": empty}, {"SSL_CERT_DIR": d}, {"SSL_CERT_FILE": empty, "SSL_CERT_DIR": d}):
                with self.subTest(env=sorted(env)):
                    full = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
                    full.update(env)
                    out = subprocess.run([SERVER, "--http", "127.0.0.1:0", "--ai-upstream", "https://x",
                                          "--ai-origins", ""], env=full, capture_output=True, timeout=60)
                    self.assertEqual(out.returncode, 1)
                    self.assertEqual(out.stdout, b"")
                    self.assertTrue(out.stderr.startswith(b"Error: http client\n\nCaused by:\n    "), out.stderr)


if __name__ == "__main__":
    unittest.main()
