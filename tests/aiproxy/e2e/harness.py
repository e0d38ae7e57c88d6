"""Helpers for the AI proxy's HTTP tests: the proxy as a process, a local
upstream with scripted answers, a CONNECT proxy, and a raw HTTP/1 client that
shows bytes, header order and framing exactly as they went over the wire."""

import http.server
import json
import os
import select
import socket
import socketserver
import subprocess
import threading
import time

SERVER = os.environ.get("AIPROXY_SERVER", "")
TIMEOUT = 20.0


# --------------------------------------------------------------------------
# The proxy process


def _listening_ports(pid):
    """TCP ports the process listens on, found through its socket inodes."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A" and parts[9] in inodes:
                        ports.append(int(parts[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


class Proxy:
    """Runs the test server; its standard output is collected line by line."""

    def __init__(self, http="127.0.0.1:0", upstream="http://127.0.0.1:9", origins="http://127.0.0.1:*",
                 max_inflight=None, env=None, wait_ready=True, body_idle_ms=None):
        args = [SERVER, "--http", http, "--ai-upstream", upstream, "--ai-origins", origins]
        if max_inflight is not None:
            args += ["--ai-max-inflight", str(max_inflight)]
        if body_idle_ms is not None:
            args += ["--body-idle-ms", str(body_idle_ms)]  # a test-server option only
        full_env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_file",
                                     "ssl_cert_dir")}
        full_env["TOVIRA_TEST_LOG"] = "tovira_relay=debug"
        full_env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "detect_leaks=0")
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._cv = threading.Condition()
        self.stderr = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        self.port = None
        if wait_ready:
            try:
                self.wait_line("ai proxy on http://", timeout=60)
                deadline = time.monotonic() + TIMEOUT
                while time.monotonic() < deadline:
                    ports = _listening_ports(self.proc.pid)
                    if ports:
                        self.port = ports[0]
                        break
                    time.sleep(0.02)
                assert self.port, "proxy did not listen"
            except BaseException:
                self.close()
                raise

    def _read(self):
        for raw in self.proc.stdout:
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def wait_line(self, needle, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no line with {needle!r}; got {self.lines!r}")
                self._cv.wait(min(left, 0.1))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self._reader.join(timeout=TIMEOUT)
        self._err_reader.join(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        # The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer.
        for marker in (b"ERROR: AddressSanitizer", b"runtime error:", b"ERROR: LeakSanitizer"):
            assert marker not in self.stderr, self.stderr.decode("utf-8", "replace")


# --------------------------------------------------------------------------
# Raw HTTP/1 client


class Response:
    def __init__(self):
        self.version = ""
        self.status = 0
        self.headers = []  # (lower-case name, value) in wire order
        self.raw_head = b""
        self.body = b""
        self.chunks = []
        self.trailers = []
        self.complete = False
        self.interim = []  # status codes of 1xx answers

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None

    def names(self, skip=("date", "content-length", "transfer-encoding", "connection")):
        return [n for n, _ in self.headers if n not in skip]


class Conn:
    def __init__(self, port, timeout=TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self, resp=None):
        resp = resp or Response()
        while True:
            status_line = self._line()
            lines = []
            while True:
                line = self._line()
                if not line:
                    break
                lines.append(line)
            version, code = status_line.split(b" ", 2)[:2]
            if 100 <= int(code) < 200:
                resp.interim.append(int(code))
                return resp, True
            resp.version = version.decode()
            resp.status = int(code)
            resp.raw_head = status_line + b"\r\n" + b"\r\n".join(lines)
            for line in lines:
                name, value = line.split(b":", 1)
                resp.headers.append((name.decode("latin-1").lower(), value.strip().decode("latin-1")))
            return resp, False

    def read_response(self, head_request=False, on_chunk=None):
        resp = Response()
        while True:
            resp, interim = self.read_head(resp)
            if not interim:
                break
        te = (resp.header("transfer-encoding") or "").lower()
        cl = resp.header("content-length")
        try:
            if head_request or resp.status in (204, 304):
                resp.complete = True
            elif te == "chunked":
                while True:
                    size = int(self._line().split(b";")[0], 16)
                    if size == 0:
                        while True:
                            line = self._line()
                            if not line:
                                break
                            resp.trailers.append(line)
                        resp.complete = True
                        break
                    data = self._exact(size)
                    self._exact(2)
                    resp.chunks.append(data)
                    resp.body += data
                    if on_chunk:
                        on_chunk(data)
            elif cl is not None:
                resp.body = self._exact(int(cl))
                resp.complete = True
            else:
                while True:
                    if self.buf:
                        if on_chunk:
                            on_chunk(self.buf)
                        resp.body += self.buf
                        self.buf = b""
                    try:
                        self._fill()
                    except EOFError:
                        break
                resp.complete = True
        except (EOFError, ConnectionError, socket.timeout):
            pass
        return resp

    def closed_by_peer(self, timeout=TIMEOUT):
        """True when the peer closes without sending anything more."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return data == b""

    def close(self):
        self.sock.close()


def build_request(method, target, headers=(), body=None, version="HTTP/1.1", host=True):
    out = f"{method} {target} {version}\r\n".encode()
    if host:
        out += b"Host: proxy.test\r\n"
    for name, value in headers:
        name = name.encode() if isinstance(name, str) else name
        value = value.encode("latin-1") if isinstance(value, str) else value
        out += name + b": " + value + b"\r\n"
    if body is not None and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        out += f"Content-Length: {len(body)}\r\n".encode()
    return out + b"\r\n" + (body or b"")


def exchange(port, raw, timeout=TIMEOUT):
    """Sends raw bytes (the proxy may stop reading them early), reads one
    answer; returns it and whether the proxy then closed the connection."""
    c = Conn(port, timeout=timeout)
    try:
        try:
            c.send(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = c.read_response()
        return r, c.closed_by_peer(timeout=5)
    finally:
        c.close()


def request(port, method, target, headers=(), body=None, version="HTTP/1.1"):
    c = Conn(port)
    try:
        c.send(build_request(method, target, headers, body, version))
        return c.read_response(head_request=(method == "HEAD"))
    finally:
        c.close()


# --------------------------------------------------------------------------
# Local upstream


class Upstream:
    """A threaded HTTP/1.1 upstream; the query's mode= picks the answer.

    With idle_close set, a keep-alive connection that stays idle that long is
    closed by the upstream (over TLS after sending its close_notify alert), the
    way servers end idle connections."""

    def __init__(self, ssl_context=None, idle_close=None):
        self.requests = []
        self.connections = 0
        self.barrier = None  # mode=barrier answers once this many requests wait
        self.gate = threading.Semaphore(0)  # lets the next streamed chunk go
        self.gate_results = []  # True when a chunk was let go before the time-out
        self.slow_release = threading.Event()
        self.finished = threading.Event()
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = idle_close

            def setup(self):
                upstream.connections += 1
                super().setup()

            def finish(self):
                try:
                    super().finish()
                finally:
                    if idle_close is not None and ssl_context is not None:
                        try:
                            self.connection.settimeout(0.05)
                            self.connection.unwrap()  # sends close_notify; the peer never answers it
                        except (OSError, ValueError):
                            pass

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                record = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                          "body_length": len(body), "body": body}
                upstream.requests.append(record)
                mode = ""
                if "mode=" in self.path:
                    mode = self.path.split("mode=", 1)[1].split("&")[0]
                getattr(self, "mode_" + (mode or "echo"))(record)

            do_GET = do_POST = _answer

            def mode_echo(self, record):
                payload = json.dumps({"method": record["method"], "path": record["path"],
                                      "headers": record["headers"], "body_length": record["body_length"],
                                      "body": record["body"][:64].decode("latin-1")}).encode()
                self.send_response(200)
                self.send_header("x-request-id", "req-1")
                self.send_header("content-type", "application/json")
                self.send_header("x-codex-b", "b1")
                self.send_header("x-codex-b", "b2")
                self.send_header("x-codex-a", "a1")
                self.send_header("set-cookie", "session=1")
                self.send_header("access-control-allow-origin", "https://evil.example")
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def mode_sse(self, record):
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                for i in range(3):
                    if i:
                        upstream.gate_results.append(upstream.gate.acquire(timeout=5))
                    self._chunk(b"data: event %d\n\n" % i)
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                upstream.finished.set()

            def mode_trailers(self, record):
                self.send_response(200)
                self.send_header("content-type", "text/plain")
                self.send_header("transfer-encoding", "chunked")
                self.send_header("trailer", "x-codex-trailer")
                self.end_headers()
                self._chunk(b"part one,")
                self._chunk(b"part two")
                self.wfile.write(b"0\r\nx-codex-trailer: t\r\n\r\n")
                self.wfile.flush()

            def mode_status500(self, record):
                body = b"upstream failed"
                self.send_response(500)
                self.send_header("content-type", "text/plain")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def mode_broken(self, record):
                self.send_response(200)
                self.send_header("content-type", "text/plain")
                self.send_header("content-length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

            def mode_noheaders(self, record):
                self.send_response_only(200)
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def mode_nocontent(self, record):
                self.send_response(204)
                self.send_header("x-request-id", "empty")
                self.end_headers()

            def mode_slow(self, record):
                upstream.slow_release.wait(TIMEOUT)
                self.mode_echo(record)

            def _param(self, name, default):
                for part in self.path.split("?", 1)[-1].split("&"):
                    if part.startswith(name + "="):
                        return part.split("=", 1)[1]
                return default

            def mode_single(self, record):
                # The whole answer in one write, so it reaches the proxy at once.
                self.wfile.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\n\r\nok\n")
                self.wfile.flush()

            def mode_bighead(self, record):
                # size= bytes of header values, in count= headers
                size, count = int(self._param("size", "0")), int(self._param("count", "1"))
                self.send_response(200)
                for i in range(count):
                    self.send_header(f"x-codex-big{i}", "v" * (size // count))
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def mode_badheader(self, record):
                self.wfile.write(b"HTTP/1.1 200 OK\r\nx-codex-a: one\rtwo\r\nx-codex-b : tab\x01here\r\n"
                                 b"x-codex c: no name\r\ncontent-length: 2\r\n\r\nok")
                self.wfile.flush()

            def mode_barrier(self, record):
                try:
                    upstream.barrier.wait(TIMEOUT)
                except threading.BrokenBarrierError:
                    pass
                self.mode_single(record)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # a client the proxy dropped on purpose

        self.server = Server(("127.0.0.1", 0), Handler)
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.slow_release.set()
        self.server.shutdown()
        self.server.server_close()


# --------------------------------------------------------------------------
# A CONNECT proxy


class ConnectProxy:
    def __init__(self):
        self.targets = []

        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    data = self.request.recv(4096)
                    if not data:
                        return
                    head += data
                line = head.split(b"\r\n", 1)[0].decode()
                method, target = line.split(" ")[:2]
                proxy.targets.append((method, target))
                if method != "CONNECT":
                    self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
                    return
                host, port = target.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)), timeout=TIMEOUT)
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                socks = [self.request, upstream]
                while True:
                    readable, _, _ = select.select(socks, [], [], TIMEOUT)
                    if not readable:
                        break
                    for s in readable:
                        data = s.recv(65536)
                        if not data:
                            upstream.close()
                            return
                        (upstream if s is self.request else self.request).sendall(data)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
