"""HTTPS to the upstream against a test CA, and the proxy variables."""

import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

from harness import ConnectProxy, Proxy, Upstream, request

ORIGIN = "http://127.0.0.1:8000"
O = [("Origin", ORIGIN)]


def make_ca(dirname, name):
    """A CA and a certificate for 127.0.0.1 signed by it, made with openssl."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=dirname, check=True, capture_output=True, timeout=60)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", f"/CN={name} test CA", "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", f"{name}.key", "-out", f"{name}.csr")
    with open(os.path.join(dirname, f"{name}.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{name}-ca.pem", "-CAkey", f"{name}-ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    return os.path.join(dirname, f"{name}-ca.pem"), os.path.join(dirname, f"{name}.pem"), \
        os.path.join(dirname, f"{name}.key")


class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aiproxy-tls-")
        cls.ca, cert, key = make_ca(cls.dir, "good")
        cls.other_ca, _, _ = make_ca(cls.dir, "other")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.up = Upstream(ssl_context=ctx)
        cls.url = f"https://127.0.0.1:{cls.up.port}/backend-api/codex"
        cls.cert_dir = os.path.join(cls.dir, "certs")
        os.mkdir(cls.cert_dir)
        shutil.copy(cls.ca, cls.cert_dir)

    @classmethod
    def tearDownClass(cls):
        cls.up.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_trust_store_from_environment(self):
        # environment -> answer status
        cases = [({"SSL_CERT_FILE": self.ca}, 200),
                 ({"SSL_CERT_DIR": self.cert_dir}, 200),
                 ({"SSL_CERT_FILE": self.other_ca, "SSL_CERT_DIR": self.cert_dir}, 200),
                 ({"SSL_CERT_FILE": self.other_ca}, 502)]
        for env, status in cases:
            with self.subTest(env=sorted(env)):
                proxy = Proxy(upstream=self.url, origins=ORIGIN, env=env)
                try:
                    r = request(proxy.port, "POST", "/ai/codex/responses?mode=echo", O, b"{}")
                    self.assertEqual(r.status, status, r.body)
                    if status == 502:
                        self.assertTrue(r.body.startswith(b"upstream: "))
                        proxy.wait_line(f"ai proxy upstream {self.url}/responses?mode=echo: ")
                    else:
                        self.assertIn(b'"/backend-api/codex/responses?mode=echo"', r.body)
                finally:
                    proxy.close()

    def test_https_proxy_tunnel_and_no_proxy(self):
        # proxy variables -> whether the request went through the CONNECT proxy
        cases = [("HTTPS_PROXY", None, True), ("https_proxy", None, True), ("ALL_PROXY", None, True),
                 ("HTTPS_PROXY", "NO_PROXY", False), ("HTTPS_PROXY", "no_proxy", False),
                 ("HTTP_PROXY", None, False)]
        for proxy_var, no_proxy_var, tunnelled in cases:
            with self.subTest(proxy=proxy_var, no_proxy=no_proxy_var):
                tunnel = ConnectProxy()
                env = {"SSL_CERT_FILE": self.ca, proxy_var: f"http://127.0.0.1:{tunnel.port}"}
                if no_proxy_var:
                    env[no_proxy_var] = "localhost,127.0.0.1"
                proxy = Proxy(upstream=self.url, origins=ORIGIN, env=env)
                try:
                    r = request(proxy.port, "GET", "/ai/codex/models?mode=echo", O)
                    self.assertEqual(r.status, 200, r.body)
                    expected = [("CONNECT", f"127.0.0.1:{self.up.port}")] if tunnelled else []
                    self.assertEqual(tunnel.targets, expected)
                finally:
                    proxy.close()
                    tunnel.close()

    def test_plain_http_proxy_for_http_upstream(self):
        # An http:// upstream goes through HTTP_PROXY as an absolute-form request.
        tunnel = ConnectProxy()
        proxy = Proxy(upstream="http://upstream.invalid/api", origins=ORIGIN,
                      env={"HTTP_PROXY": f"http://127.0.0.1:{tunnel.port}"})
        try:
            r = request(proxy.port, "GET", "/ai/codex/models", O)
            self.assertEqual(r.status, 405)  # the stand-in proxy's own refusal, passed through
            self.assertEqual(tunnel.targets, [("GET", "http://upstream.invalid/api/models")])
        finally:
            proxy.close()
            tunnel.close()


if __name__ == "__main__":
    unittest.main()
