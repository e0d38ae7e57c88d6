"""Upstream connections that the upstream closes while they sit idle in the
proxy's pool: requests after each idle pause still get their answers."""

import shutil
import ssl
import tempfile
import threading
import time
import unittest

from harness import Proxy, Upstream, request
from test_tls import make_ca

ORIGIN = "http://127.0.0.1:6000"
O = [("Origin", ORIGIN)]
PARALLEL = 8
IDLE_CLOSE = 0.2


class IdleUpstreamConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aiproxy-pool-")
        cls.ca, cls.cert, cls.key = make_ca(cls.dir, "pool")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def parallel(self, port, target):
        results = [None] * PARALLEL

        def one(i):
            r = request(port, "GET", target, O)
            results[i] = (r.status, r.body)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(PARALLEL)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def test_requests_after_idle_pauses(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                ctx = None
                env = {}
                if scheme == "https":
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    ctx.load_cert_chain(self.cert, self.key)
                    env = {"SSL_CERT_FILE": self.ca}
                up = Upstream(ssl_context=ctx, idle_close=IDLE_CLOSE)
                proxy = Proxy(upstream=f"{scheme}://127.0.0.1:{up.port}", origins=ORIGIN, env=env)
                try:
                    failed = []
                    for cycle in range(3):
                        # Fill the pool with PARALLEL connections at once, then let the upstream close them.
                        up.barrier = threading.Barrier(PARALLEL)
                        for status, body in self.parallel(proxy.port, "/ai/codex/models?mode=barrier"):
                            if status != 200:
                                failed.append((cycle, "fill", status, body))
                        time.sleep(IDLE_CLOSE + 0.3)
                        r = request(proxy.port, "GET", "/ai/codex/models?mode=single", O)
                        if r.status != 200:
                            failed.append((cycle, "single", r.status, r.body))
                        time.sleep(IDLE_CLOSE + 0.3)
                        for status, body in self.parallel(proxy.port, "/ai/codex/models?mode=single"):
                            if status != 200:
                                failed.append((cycle, "parallel", status, body))
                    self.assertEqual(failed, [])
                    self.assertEqual([line for line in proxy.lines if "ai proxy upstream" in line], [])
                finally:
                    proxy.close()
                    up.close()


if __name__ == "__main__":
    unittest.main()
