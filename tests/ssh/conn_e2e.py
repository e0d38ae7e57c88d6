"""End-to-end tests of user authentication and the connection protocol with
real clients (OpenSSH ssh and ssh-keygen, asyncssh) against ssh_test_server.

    conn_e2e.py --server PATH GROUP

Groups: logins, refusals, delays, channels, bulk. Runs on 127.0.0.1 only;
every wait is bounded. Exits non-zero on the first failed check.
"""
import argparse
import asyncio
import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print("ok:", msg, flush=True)


class Server:
    def __init__(self, path, args):
        self.proc = subprocess.Popen([path] + args, stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT "):
            fail(f"server did not start: {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        # A server that failed (a sanitizer report) is given time to finish it.
        try:
            self.proc.wait(0.5 if self.proc.poll() is None and not os.environ.get("CONN_E2E_SLOW_STOP") else 20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def keygen(d, name, kind, bits=None):
    path = os.path.join(d, name)
    cmd = ["ssh-keygen", "-q", "-N", "", "-t", kind, "-f", path, "-C", name]
    if bits:
        cmd += ["-b", str(bits)]
    subprocess.run(cmd, check=True)
    return path


def sign_cert(d, ca, key, *extra):
    subprocess.run(["ssh-keygen", "-q", "-s", ca, "-I", "test-id", "-n", "jh", *extra, key + ".pub"],
                   check=True, capture_output=True)
    return key + "-cert.pub"


def ssh(port, d, key, user, command, stdin=b"", cert=None, extra=(), timeout=60):
    cmd = ["ssh", "-F", "/dev/null", "-p", str(port), "-o", "BatchMode=yes",
           "-o", f"UserKnownHostsFile={d}/known_hosts", "-o", "StrictHostKeyChecking=no",
           "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", key, *extra]
    if cert:
        cmd += ["-o", f"CertificateFile={cert}"]
    cmd += [f"{user}@127.0.0.1", command]
    env = dict(os.environ)
    env.pop("SSH_AUTH_SOCK", None)
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout, env=env)


def setup(d):
    keys = {
        "ed25519": keygen(d, "id_ed25519", "ed25519"),
        "ecdsa": keygen(d, "id_ecdsa", "ecdsa", 256),
        "rsa": keygen(d, "id_rsa", "rsa", 3072),
        "stranger": keygen(d, "id_stranger", "ed25519"),
        "certuser": keygen(d, "id_certuser", "ed25519"),
        "ca": keygen(d, "ca", "ed25519"),
        "otherca": keygen(d, "otherca", "ed25519"),
    }
    with open(os.path.join(d, "authorized_keys"), "w") as f:
        for k in ("ed25519", "ecdsa", "rsa"):
            f.write(open(keys[k] + ".pub").read())
    return keys


def server_args(d, keys, *extra):
    return ["--authorized-keys", os.path.join(d, "authorized_keys"), "--ca", keys["ca"] + ".pub", *extra]


def group_logins(path, d, keys):
    srv = Server(path, server_args(d, keys, "--delay-ms", "0"))
    try:
        for kind in ("ed25519", "ecdsa", "rsa"):
            r = ssh(srv.port, d, keys[kind], "anyone", "cat", stdin=b"hello " + kind.encode())
            check(r.returncode == 0 and r.stdout == b"hello " + kind.encode(),
                  f"plain {kind} key logs in and cat echoes ({r.returncode}, {r.stderr[-200:]!r})")
        cert = sign_cert(d, keys["ca"], keys["certuser"], "-V", "-5m:+1h")
        r = ssh(srv.port, d, keys["certuser"], "jh", "cat", stdin=b"via cert", cert=cert)
        check(r.returncode == 0 and r.stdout == b"via cert", f"user certificate from ssh-keygen -s logs in ({r.stderr[-200:]!r})")
        r = ssh(srv.port, d, keys["ed25519"], "u", "stderr to the error stream")
        check(r.returncode == 0 and r.stderr.endswith(b"to the error stream") and r.stdout == b"",
              "extended data type 1 reaches standard error, exit status 0")
        # The key probe is answered with PK_OK for a key the handler refuses,
        # whatever the user: OpenSSH reports that the server accepts the key,
        # then its signed request is refused.
        r = ssh(srv.port, d, keys["stranger"], "root", "cat", extra=("-v",))
        check(r.returncode == 255 and b"Server accepts key" in r.stderr,
              "probe of an unlisted key as root gets PK_OK, the login is refused")
        # SHA-1 RSA signatures are refused.
        r = ssh(srv.port, d, keys["rsa"], "u", "cat", extra=("-o", "PubkeyAcceptedAlgorithms=ssh-rsa"))
        check(r.returncode == 255, "RSA with ssh-rsa (SHA-1) signatures is refused")
    finally:
        srv.stop()


def corrupt_signature(cert_path, out_path):
    alg, b64, *rest = open(cert_path).read().split()
    blob = bytearray(base64.b64decode(b64))
    blob[-3] ^= 0x01  # inside the CA's signature, the last field
    with open(out_path, "w") as f:
        f.write(" ".join([alg, base64.b64encode(bytes(blob)).decode(), *rest]) + "\n")
    return out_path


def group_refusals(path, d, keys):
    srv = Server(path, server_args(d, keys, "--delay-ms", "0"))
    try:
        # Each signing writes the same -cert.pub file: keep a copy of each.
        copies = {}
        for name, extra in (("expired", ("-V", "20200101:20200102")), ("not yet valid", ("-V", "+1d:+2d")),
                            ("host certificate", ("-h", "-V", "-5m:+1h"))):
            p = sign_cert(d, keys["ca"], keys["certuser"], *extra)
            copies[name] = os.path.join(d, name.replace(" ", "_") + "-cert.pub")
            os.replace(p, copies[name])
        p = sign_cert(d, keys["otherca"], keys["certuser"], "-V", "-5m:+1h")
        copies["another CA"] = os.path.join(d, "otherca-cert.pub")
        os.replace(p, copies["another CA"])
        p = sign_cert(d, keys["ca"], keys["certuser"], "-V", "-5m:+1h")
        copies["wrong CA signature"] = corrupt_signature(p, os.path.join(d, "corrupt-cert.pub"))
        for name, cert_path in copies.items():
            r = ssh(srv.port, d, keys["certuser"], "jh", "cat", cert=cert_path)
            check(r.returncode == 255, f"certificate refused: {name}")
        r = ssh(srv.port, d, keys["certuser"], "jh", "cat", stdin=b"x", cert=p)
        check(r.returncode == 0 and r.stdout == b"x", "the intact certificate still logs in")
    finally:
        srv.stop()


class Timing(asyncssh.SSHClient):
    def __init__(self):
        self.start = time.monotonic()
        self.calls = []

    def public_key_auth_requested(self):
        self.calls.append(time.monotonic() - self.start)
        return None  # falls back to client_keys


async def attempt(port, keys_list, username="nobody", timeout=60):
    client = Timing()
    try:
        conn, _ = await asyncio.wait_for(asyncssh.create_connection(
            lambda: client, "127.0.0.1", port, username=username, known_hosts=None,
            client_keys=keys_list, agent_path=None, preferred_auth="publickey"), timeout)
        conn.close()
        return client, None
    except (asyncssh.Error, OSError) as e:
        return client, e


def group_delays(path, d, keys):
    strangers = [asyncssh.generate_private_key("ssh-ed25519") for _ in range(12)]
    # Real 3 s delay, once: the first refusal (the "none" probe) is immediate,
    # the refused key waits 3 s.
    srv = Server(path, server_args(d, keys))
    try:
        t0 = time.monotonic()
        client, err = asyncio.run(attempt(srv.port, strangers[:1]))
        total = time.monotonic() - t0
        check(isinstance(err, asyncssh.PermissionDenied), f"refused key ends in permission denied ({err!r})")
        check(2.9 <= total < 6.0, f"one refused key takes the 3 s delay ({total:.2f} s)")
    finally:
        srv.stop()

    srv = Server(path, server_args(d, keys, "--delay-ms", "400"))
    try:
        t0 = time.monotonic()
        client, err = asyncio.run(attempt(srv.port, strangers[:3]))
        total = time.monotonic() - t0
        check(isinstance(err, asyncssh.PermissionDenied), "three refused keys end in permission denied")
        check(1.2 <= total < 3.5, f"three refusals after the first take three delays ({total:.2f} s)")
        # An accepted key after refusals: the accept itself is not delayed.
        good = asyncssh.read_private_key(keys["ed25519"])
        t0 = time.monotonic()
        client, err = asyncio.run(attempt(srv.port, [strangers[0], good]))
        total = time.monotonic() - t0
        check(err is None, f"a listed key after a refused one logs in ({err!r})")
        check(0.4 <= total < 2.0, f"only the refusal was delayed ({total:.2f} s)")
    finally:
        srv.stop()

    srv = Server(path, server_args(d, keys, "--delay-ms", "0"))
    try:
        client, err = asyncio.run(attempt(srv.port, strangers))
        check(isinstance(err, asyncssh.DisconnectError) and err.code == 14
              and err.reason == "Too many authentication attempts" and err.lang == "",
              f"the request after ten refusals gets disconnect 14 ({err!r})")
    finally:
        srv.stop()

    # Login grace time: a connection that has not logged in when it runs out
    # is ended (a session error); one that has logged in goes on.
    srv = Server(path, server_args(d, keys, "--delay-ms", "0", "--login-grace-ms", "1000"))
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(b"SSH-2.0-silent\r\n")
            while sock.recv(65536):
                pass
        end = srv.proc.stdout.readline()
        check("login grace time expired" in end, f"an idle unauthenticated connection is ended ({end.strip()!r})")

        async def late_command():
            async with asyncssh.connect("127.0.0.1", srv.port, username="u", known_hosts=None,
                                        client_keys=[asyncssh.read_private_key(keys["ed25519"])],
                                        agent_path=None) as conn:
                await asyncio.sleep(1.5)
                done = await asyncio.wait_for(conn.run("cat", input="still here"), 20)
                return done.stdout

        out = asyncio.run(late_command())
        check(out == "still here", f"a logged-in connection outlives the grace time ({out!r})")
    finally:
        srv.stop()


async def channels_checks(port, keys):
    good = asyncssh.read_private_key(keys["ed25519"])
    async with asyncssh.connect("127.0.0.1", port, username="u", known_hosts=None, client_keys=[good],
                                agent_path=None) as conn:
        # Refused channel types: code, description and language tag.
        for chantype, code, reason in ((b"x11", 1, "Administratively prohibited"),
                                       (b"forwarded-tcpip", 1, "Administratively prohibited"),
                                       (b"direct-streamlocal@openssh.com", 1, "Administratively prohibited"),
                                       (b"forwarded-streamlocal@openssh.com", 1, "Unsupported channel type"),
                                       (b"auth-agent@openssh.com", 1, "Unsupported channel type"),
                                       (b"no-such-type@test", 3, "Unknown channel type")):
            chan = asyncssh.SSHClientChannel(conn, asyncio.get_event_loop(), None, "strict", 2097152, 32768)
            try:
                await asyncio.wait_for(chan._open(chantype), 10)
                fail(f"{chantype} was accepted")
            except asyncssh.ChannelOpenError as e:
                check(e.code == code and e.reason == reason and e.lang == "en",
                      f"{chantype.decode()} refused with {e.code} {e.reason!r} {e.lang!r}")
        try:
            await conn.create_connection(asyncssh.SSHTCPSession, "refuse", 22)
            fail("refused forward was accepted")
        except asyncssh.ChannelOpenError as e:
            check(e.code == 2 and e.reason == "Connect failed" and e.lang == "en",
                  "the handler's refusal carries its code and description")

        # Default answers to channel requests with want-reply set: keepalive
        # gets CHANNEL_FAILURE; pty-req gets CHANNEL_SUCCESS; env and x11-req
        # get CHANNEL_FAILURE; window-change and signal get nothing (the next
        # request's answer is then the only one that comes).
        chan, _ = await conn.create_session(asyncssh.SSHClientSession, "cat")
        ok = await asyncio.wait_for(chan._make_request(b"keepalive@openssh.com"), 10)
        check(ok is False, "keepalive@openssh.com with want-reply gets channel failure")
        for name, args, answer in (
                (b"pty-req", [asyncssh.packet.String("xterm"), asyncssh.packet.UInt32(80),
                              asyncssh.packet.UInt32(24), asyncssh.packet.UInt32(0),
                              asyncssh.packet.UInt32(0), asyncssh.packet.String("")], True),
                (b"env", [asyncssh.packet.String("A"), asyncssh.packet.String("b")], False),
                (b"window-change", [asyncssh.packet.UInt32(1)] * 4, None),
                (b"signal", [asyncssh.packet.String("TERM")], None),
                (b"x11-req", [asyncssh.packet.Boolean(False), asyncssh.packet.String("MIT-MAGIC-COOKIE-1"),
                              asyncssh.packet.String("00"), asyncssh.packet.UInt32(0)], False)):
            request = asyncio.ensure_future(chan._make_request(name, *args))
            marker = asyncio.ensure_future(chan._make_request(b"marker@test"))
            await asyncio.sleep(0.5)
            if answer is None:
                # Waiters are answered in order: the marker's one answer goes to the request.
                check(request.done() and request.result() is False and not marker.done(),
                      f"{name.decode()} with want-reply gets no answer")
            else:
                check(request.done() and request.result() is answer and marker.done() and marker.result() is False,
                      f"{name.decode()} with want-reply gets channel {'success' if answer else 'failure'}")
            marker.cancel()
            chan._request_waiters.clear()
            request = marker = None
        # The agent-forwarding request is answered with REQUEST_FAILURE, the
        # global answer: catch it as the answer to a global request.
        waiter = asyncio.get_event_loop().create_future()
        conn._global_request_waiters.append(waiter)
        chan._send_request(b"auth-agent-req@openssh.com", want_reply=True)
        pkttype, _ = await asyncio.wait_for(waiter, 10)
        check(pkttype == asyncssh.constants.MSG_REQUEST_FAILURE, "auth-agent-req@openssh.com gets REQUEST_FAILURE")
        waiter = asyncio.get_event_loop().create_future()
        conn._global_request_waiters.append(waiter)
        chan._send_request(b"auth-agent-req@openssh.com", want_reply=False)
        pkttype, _ = await asyncio.wait_for(waiter, 10)
        check(pkttype == asyncssh.constants.MSG_REQUEST_FAILURE, "... also without want-reply")
        chan.write("still works")
        chan.write_eof()
        await asyncio.wait_for(chan.wait_closed(), 10)

        # Global requests get REQUEST_FAILURE.
        for name in (b"tcpip-forward", b"no-such-global@test"):
            result = await asyncio.wait_for(conn._make_global_request(
                name, asyncssh.packet.String(""), asyncssh.packet.UInt32(0)), 10)
            check(result[0] == asyncssh.constants.MSG_REQUEST_FAILURE, f"global {name.decode()} is refused")

        # A forward through the in-process echo, including a deferred open.
        for host in ("echo", "slow"):
            reader, writer = await conn.open_connection(host, 22)
            writer.write(b"ping " + host.encode())
            writer.write_eof()
            data = await asyncio.wait_for(reader.read(), 10)
            check(data == b"ping " + host.encode(), f"direct-tcpip to {host} echoes")


def group_channels(path, d, keys):
    srv = Server(path, server_args(d, keys, "--delay-ms", "0"))
    try:
        asyncio.run(channels_checks(srv.port, keys))
    finally:
        srv.stop()


def pattern(n):
    block = bytes(i % 251 for i in range(251 * 256))
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


async def bulk_checks(port, pid, keys, size, parallel):
    good = asyncssh.read_private_key(keys["ed25519"])
    block = bytes(i % 251 for i in range(251 * 256))

    async with asyncssh.connect("127.0.0.1", port, username="u", known_hosts=None, client_keys=[good],
                                agent_path=None, encoding=None) as conn:
        async def upload(n):
            proc = await conn.create_process(f"sink {n}", encoding=None)
            h = hashlib.sha256()
            sent = 0
            while sent < n:
                chunk = block[: min(len(block), n - sent)]
                proc.stdin.write(chunk)
                h.update(chunk)
                sent += len(chunk)
                await proc.stdin.drain()
            proc.stdin.write_eof()
            out = await proc.stdout.read()
            await proc.wait()
            return out.decode().strip() == h.hexdigest()

        async def download(n):
            proc = await conn.create_process(f"source {n}", encoding=None)
            h = hashlib.sha256()
            expected = hashlib.sha256()
            got = 0
            while True:
                data = await proc.stdout.read(1 << 20)
                if not data:
                    break
                h.update(data)
                got += len(data)
            sent = 0
            while sent < n:
                chunk = block[: min(len(block), n - sent)]
                expected.update(chunk)
                sent += len(chunk)
            await proc.wait()
            return got == n and h.digest() == expected.digest() and proc.exit_status == 0

        t0 = time.monotonic()
        ok = await asyncio.wait_for(upload(size), 300)
        t1 = time.monotonic()
        check(ok, f"{size} bytes up one channel arrive intact ({size / (t1 - t0) / 1e6:.1f} MB/s)")
        ok = await asyncio.wait_for(download(size), 300)
        t2 = time.monotonic()
        check(ok, f"{size} bytes down one channel arrive intact ({size / (t2 - t1) / 1e6:.1f} MB/s)")
        each = size // parallel
        results = await asyncio.wait_for(asyncio.gather(*[upload(each) for _ in range(parallel)],
                                                        *[download(each) for _ in range(parallel)]), 300)
        check(all(results), f"{parallel} uploads and {parallel} downloads of {each} bytes at once arrive intact")

        # A client that stops reading: the server waits at the window instead of
        # buffering what its task wants to send (1 GB here).
        def rss():
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        before = rss()
        proc = await conn.create_process("source 1000000000", encoding=None)
        proc.channel.pause_reading()
        await asyncio.sleep(2.0)
        growth = rss() - before
        check(growth < 64 << 20, f"a client that does not read does not make the server buffer ({growth >> 10} KiB)")
        proc.channel.resume_reading()
        data = await asyncio.wait_for(proc.stdout.read(1 << 20), 30)
        check(len(data) > 0, "once it reads again the data flows")
        proc.close()


def group_bulk(path, d, keys, size, parallel):
    srv = Server(path, server_args(d, keys, "--delay-ms", "0"))
    try:
        asyncio.run(bulk_checks(srv.port, srv.proc.pid, keys, size, parallel))
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--size", type=int, default=64 << 20)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("group")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        keys = setup(d)
        if a.group == "logins":
            group_logins(a.server, d, keys)
        elif a.group == "refusals":
            group_refusals(a.server, d, keys)
        elif a.group == "delays":
            group_delays(a.server, d, keys)
        elif a.group == "channels":
            group_channels(a.server, d, keys)
        elif a.group == "bulk":
            group_bulk(a.server, d, keys, a.size, a.parallel)
        else:
            fail(f"unknown group {a.group}")


if __name__ == "__main__":
    main()
