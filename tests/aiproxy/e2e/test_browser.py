"""A real browser: headless Chromium fetch()es through the proxy from an allowed
origin and reads the streamed answer; from a refused origin CORS blocks it."""

import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import unittest

from harness import Proxy, Upstream

CHROMIUM = "/usr/bin/chromium"

PAGE = """<!doctype html><html><body><script>
(async () => {
  const report = (path, obj) => fetch(path, {method: "POST", body: JSON.stringify(obj)});
  try {
    const res = await fetch("%(proxy)s/ai/codex/responses?mode=sse", {
      method: "POST",
      headers: {"content-type": "application/json", "accept": "text/event-stream"},
      body: JSON.stringify({input: "hello"}),
    });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      text += decoder.decode(value, {stream: true});
      await report("/progress", {text});
    }
    await report("/result", {ok: true, status: res.status, text,
                             contentType: res.headers.get("content-type")});
  } catch (e) {
    await report("/result", {ok: false, error: String(e)});
  }
})();
</script></body></html>"""


class PageServer:
    """Serves the page and takes its reports; each progress report lets the
    upstream send its next event."""

    def __init__(self, proxy_url, upstream):
        self.result = None
        self.done = threading.Event()
        page = (PAGE % {"proxy": proxy_url}).encode()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = page if self.path.startswith("/page") else b""
                self.send_response(200 if body else 404)
                self.send_header("content-type", "text/html")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("content-length") or 0))
                if self.path == "/progress":
                    upstream.gate.release()
                elif self.path == "/result":
                    owner.result = json.loads(data)
                    owner.done.set()
                self.send_response(204)
                self.end_headers()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the browser is killed with connections open

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed")
class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream()
        cls.proxy = Proxy(upstream=f"http://127.0.0.1:{cls.up.port}/backend-api/codex", origins="http://127.0.0.1:*")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.up.close()

    def load(self, host):
        pages = PageServer(f"http://127.0.0.1:{self.proxy.port}", self.up)
        profile = tempfile.mkdtemp(prefix="aiproxy-chromium-")
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"http://{host}:{pages.port}/page"]
        browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.assertTrue(pages.done.wait(60), "the page reported nothing")
            return pages.result
        finally:
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait(timeout=30)
            pages.close()
            shutil.rmtree(profile, ignore_errors=True)

    def test_allowed_origin_reads_the_streamed_answer(self):
        before = len(self.up.gate_results)
        result = self.load("127.0.0.1")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["contentType"], "text/event-stream")
        self.assertEqual(result["text"], "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n")
        # Each later event went out only after the page had read the one before.
        self.assertEqual(self.up.gate_results[before:], [True, True])

    def test_refused_origin_is_blocked_by_cors(self):
        before = len(self.up.requests)
        result = self.load("localhost")
        self.assertFalse(result["ok"], result)
        self.assertIn("TypeError", result["error"])
        self.assertEqual(len(self.up.requests), before)


if __name__ == "__main__":
    unittest.main()
