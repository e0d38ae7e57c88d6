#!/usr/bin/python3
"""Relay benchmarks, side by side with an OpenSSH sshd used as jump host.

Three measurements, each printed as a ratio relay / OpenSSH from one run:

  throughput  bytes through `ssh -J` (chacha20-poly1305 outside and inside),
              and CPU seconds per GiB in the relay process against those in
              the jump sshd's per-connection processes;
  scale       memory per idle authenticated connection and per held forward
              (PSS from /proc/<pid>/smaps_rollup): the relay process's growth
              against the sum over the jump sshd's per-connection processes;
  setup       wall time of `ssh -J ... true`, median of several runs.

The relay forwards to the stand-in machine (tovira-standin, `sshd -i` per
"tovira-ssh/0" stream). The stand-in's sshd is only reachable over QUIC, so
the OpenSSH jump host forwards to a plain sshd on a loopback port started
from the same /usr/sbin/sshd binary and the very configuration file the
stand-in wrote for its `sshd -i` runs.

The processes under test are started by bench_setup.py. Run with Debian's
/usr/bin/python3 (it needs python3-asyncssh); see README.md.
"""

import argparse
import asyncio
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

from bench_setup import (CIPHER, SSHD, Procs, Setup, memory, proc_stat, thread_cpu,  # noqa: E402
                         tree_memory, wait_no_children)

GIB = 1 << 30


# --- throughput -------------------------------------------------------------

def receive(argv, nbytes):
    """Runs `argv`, reads and counts its standard output. Returns (seconds from
    the first byte to the end, wall seconds with the set-up): the far end's
    login (the user's shell start-up included) is not part of the stream time."""
    start, first, end = receive_times(argv, nbytes)
    return end - first, end - start


def receive_times(argv, nbytes):
    """receive(), as the monotonic times of the start, the first byte and the end."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    buf = bytearray(1 << 20)
    got = 0
    first = None
    fd = proc.stdout.fileno()
    while True:
        n = os.readv(fd, [buf])
        if n == 0:
            break
        if first is None:
            first = time.monotonic()
        got += n
    err = proc.stderr.read()
    rc = proc.wait()
    end = time.monotonic()
    if rc != 0 or got != nbytes:
        raise RuntimeError(f"{argv}: status {rc}, {got} of {nbytes} bytes; {err.decode(errors='replace')}")
    return start, first, end


class CpuWatch:
    """CPU seconds of processes over a span. Each entry is (name, pid, kind):
    "own" counts the process itself (all its threads), "reaped" the children it
    waited for (the per-connection processes of a listener, counted once they
    have ended), "both" the two."""

    def __init__(self, entries):
        self.entries = entries

    def __enter__(self):
        self.start = {name: proc_stat(pid) for name, pid, _ in self.entries}
        self.threads = {name: thread_cpu(pid) for name, pid, kind in self.entries if kind == "own"}
        self.client = resource.getrusage(resource.RUSAGE_CHILDREN)
        return self

    def finish(self):
        for _, pid, kind in self.entries:
            if kind != "own":
                wait_no_children(pid)
        time.sleep(0.3)
        out = {}
        for name, pid, kind in self.entries:
            own, reaped = proc_stat(pid)
            own -= self.start[name][0]
            reaped -= self.start[name][1]
            out[name] = {"own": own, "reaped": reaped, "both": own + reaped}[kind]
            if kind == "own":
                # The busiest thread: one thread near a whole core is the limit.
                end = thread_cpu(pid)
                out[name + " busiest thread"] = max(end[t] - self.threads[name].get(t, 0) for t in end)
        c = resource.getrusage(resource.RUSAGE_CHILDREN)
        out["ssh client (both)"] = c.ru_utime + c.ru_stime - self.client.ru_utime - self.client.ru_stime
        return out

    def __exit__(self, *exc):
        return False


def send(argv, nbytes):
    """Runs `argv` (a command that prints one byte when it runs, then the byte
    count of its input), writes `nbytes` zero bytes into it once that first byte
    came. Returns (stream seconds, wall seconds) as receive() does."""
    start, first, end = send_times(argv, nbytes)
    return end - first, end - start


def send_times(argv, nbytes):
    """send(), as the monotonic times of the start, the first byte and the end."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
    ready = proc.stdout.read(1)
    first = time.monotonic()
    chunk = bytes(1 << 20)
    left = nbytes if ready == b"R" else 0
    try:
        while left:
            left -= proc.stdin.write(chunk[:min(left, len(chunk))])
        proc.stdin.close()
    except BrokenPipeError:
        pass
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait()
    end = time.monotonic()
    if proc.returncode != 0 or ready != b"R" or out.strip() != str(nbytes).encode():
        raise RuntimeError(f"{argv}: status {proc.returncode}, far end counted {ready + out!r} of {nbytes} bytes; "
                           f"{err.decode(errors='replace')}")
    return start, first, end


DIRECTIONS = {
    # name: (what the far end runs, how the client side moves the bytes)
    "down": (lambda n: f"head -c {n} /dev/zero", receive),
    "up": (lambda n: "printf R; exec wc -c", send),
}
TIMED = {receive: receive_times, send: send_times}


def throughput(s, nbytes, rounds, directions):
    print(f"\n== forward throughput: {nbytes / GIB:.3g} GiB per transfer, {CIPHER} outside and inside, "
          f"{rounds} round(s) per path and direction (down: target to client, up: client to target)")
    relay = s.relay("relay-throughput")
    # Warm-up through both paths (page cache, first-run costs).
    receive(s.via_relay(relay, "head -c 1048576 /dev/zero"), 1 << 20)
    receive(s.via_jump("head -c 1048576 /dev/zero"), 1 << 20)
    print("  (rates count from the first byte; CPU includes the set-up, tiny against the transfer)")
    out = {}
    for direction in directions:
        command, move = DIRECTIONS[direction]
        # path: (argv for a command, what to watch)
        paths = {
            "relay": (lambda c: s.via_relay(relay, c),
                      [("relay", relay.pid, "own"), ("stand-in", s.standin.proc.pid, "own"),
                       ("stand-in sshd -i", s.standin.proc.pid, "reaped")]),
            "openssh": (s.via_jump, [("jump sshd", s.jump.pid, "both"), ("target sshd", s.target.pid, "both")]),
        }
        if s.pipe_port:
            paths["openssh, pipe target"] = (
                lambda c: s.via_jump(c, s.pipe_port),
                [("jump sshd", s.jump.pid, "both"), ("pipe target and sshd -i", s.pipe.pid, "both")])
        results = {p: [] for p in paths}
        for _ in range(rounds):
            for path, (argv, watch) in paths.items():
                w = CpuWatch(watch)
                with w:
                    wall, total = move(argv(command(nbytes)), nbytes)
                    cpu = w.finish()
                results[path].append((wall, cpu, total))

        gib = nbytes / GIB
        summary = {}
        print(f" {direction}:")
        for path, runs in results.items():
            wall = statistics.median(r[0] for r in runs)
            total = statistics.median(r[2] for r in runs)
            print(f"  {path}: {nbytes / wall / 1e6:.0f} MB/s (median {wall:.2f} s from the first byte, of "
                  f"{', '.join(f'{r[0]:.2f}' for r in runs)}; with set-up {total:.2f} s, "
                  f"{nbytes / total / 1e6:.0f} MB/s)")
            names = runs[0][1].keys()
            for name in names:
                sec = statistics.median(r[1][name] for r in runs)
                print(f"    {name:28s} {sec / gib:6.2f} CPU s/GiB  ({sec / wall * 100:5.1f}% of one core)")
            summary[path] = (wall, {n: statistics.median(r[1][n] for r in runs) for n in names})
        rate = summary["openssh"][0] / summary["relay"][0]
        cpu = summary["relay"][1]["relay"] / summary["openssh"][1]["jump sshd"]
        print(f"  {direction} throughput relay/openssh: {rate:.2f}x (target >= 1.0x) "
              f"{'met' if rate >= 1.0 else 'MISSED'}")
        print(f"  {direction} jump CPU per GiB relay/openssh: {cpu:.2f}x (target <= 1.5x) "
              f"{'met' if cpu <= 1.5 else 'MISSED'}")
        out[f"{direction} throughput ratio"] = rate
        out[f"{direction} cpu ratio"] = cpu
        if "openssh, pipe target" in summary:
            pipe = summary["openssh, pipe target"][0] / summary["relay"][0]
            print(f"  {direction} throughput relay/openssh with the pipe target: {pipe:.2f}x (both far ends behind "
                  f"pipes)")
            out[f"{direction} throughput ratio, pipe target"] = pipe
    s.procs.stop(relay.proc)
    return out


# --- several forwards at once ------------------------------------------------

def parallel(s, nbytes, count, rounds, directions):
    print(f"\n== {count} forwards at once: {count} transfers of {nbytes / GIB:.3g} GiB started together through "
          f"each jump host, each on an SSH connection of its own, {rounds} round(s) per path and direction")
    relay = s.relay("relay-parallel", per_ip=max(16, count))
    receive(s.via_relay(relay, "head -c 1048576 /dev/zero"), 1 << 20)
    receive(s.via_jump("head -c 1048576 /dev/zero"), 1 << 20)
    print("  (aggregate: all bytes over the span from the first transfer's first byte to the last one's end; "
          "the sum of each transfer's own rate is shown too)")
    out = {}
    for direction in directions:
        command, move = DIRECTIONS[direction]
        timed = TIMED[move]
        paths = {
            "relay": (lambda c: s.via_relay(relay, c),
                      [("relay", relay.pid, "own"), ("stand-in", s.standin.proc.pid, "own"),
                       ("stand-in sshd -i", s.standin.proc.pid, "reaped")]),
            "openssh": (s.via_jump, [("jump sshd", s.jump.pid, "both"), ("target sshd", s.target.pid, "both")]),
        }
        results = {p: [] for p in paths}
        for _ in range(rounds):
            for path, (argv, watch) in paths.items():
                w = CpuWatch(watch)
                with w:
                    times = [None] * count
                    errors = []

                    def one(i):
                        try:
                            times[i] = timed(argv(command(nbytes)), nbytes)
                        except Exception as e:  # noqa: BLE001 - reported below
                            errors.append(e)

                    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    if errors:
                        raise errors[0]
                    cpu = w.finish()
                span = max(t[2] for t in times) - min(t[1] for t in times)
                own = sum(nbytes / (t[2] - t[1]) for t in times)
                results[path].append((span, own, cpu))
        print(f" {direction}:")
        summary = {}
        for path, runs in results.items():
            span = statistics.median(r[0] for r in runs)
            own = statistics.median(r[1] for r in runs)
            print(f"  {path}: aggregate {count * nbytes / span / 1e6:.0f} MB/s (median span {span:.2f} s, of "
                  f"{', '.join(f'{r[0]:.2f}' for r in runs)}); sum of own rates {own / 1e6:.0f} MB/s")
            names = runs[0][2].keys()
            for name in names:
                sec = statistics.median(r[2][name] for r in runs)
                print(f"    {name:28s} {sec / (count * nbytes / GIB):6.2f} CPU s/GiB  ({sec / span * 100:5.1f}% of "
                      f"one core)")
            summary[path] = (span, {n: statistics.median(r[2][n] for r in runs) for n in names})
        rate = summary["openssh"][0] / summary["relay"][0]
        cpu = summary["relay"][1]["relay"] / summary["openssh"][1]["jump sshd"]
        print(f"  {direction} {count} at once, aggregate throughput relay/openssh: {rate:.2f}x (target >= 1.0x) "
              f"{'met' if rate >= 1.0 else 'MISSED'}")
        print(f"  {direction} {count} at once, jump CPU per GiB relay/openssh: {cpu:.2f}x")
        out[f"{direction} x{count} throughput ratio"] = rate
        out[f"{direction} x{count} cpu ratio"] = cpu
    s.procs.stop(relay.proc)
    return out


# --- set-up time ------------------------------------------------------------

def timed_login(argv):
    """Runs `argv` with -v; returns (seconds until the inner session is
    authenticated, seconds until the command ended)."""
    start = time.monotonic()
    proc = subprocess.Popen([argv[0], "-v", *argv[1:]], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    authed = None
    lines = []
    for line in proc.stderr:
        lines.append(line)
        if authed is None and line.startswith(b"Authenticated to ") and b"(via proxy)" in line:
            authed = time.monotonic() - start
    rc = proc.wait()
    total = time.monotonic() - start
    if rc != 0 or authed is None:
        raise RuntimeError(f"{argv}: status {rc}: {b''.join(lines[-20:]).decode(errors='replace')}")
    return authed, total


def setup_time(s, runs):
    print(f"\n== set-up: `ssh -J ... true`, {runs} runs each, alternating")
    relay = s.relay("relay-setup")
    times = {"relay": [], "openssh": []}
    for _ in range(runs):
        for path, argv in (("relay", s.via_relay(relay, "true")), ("openssh", s.via_jump("true"))):
            times[path].append(timed_login(argv))
    s.procs.stop(relay.proc)
    med = {}
    for p, t in times.items():
        med[p] = (statistics.median(x[0] for x in t), statistics.median(x[1] for x in t))
        print(f"  {p}: to the end of `true` median {med[p][1] * 1000:.0f} ms (min {min(x[1] for x in t) * 1000:.0f}, "
              f"max {max(x[1] for x in t) * 1000:.0f}); to the inner session's authentication median "
              f"{med[p][0] * 1000:.0f} ms (min {min(x[0] for x in t) * 1000:.0f}, "
              f"max {max(x[0] for x in t) * 1000:.0f})")
    total = med["relay"][1] / med["openssh"][1]
    login = med["relay"][0] / med["openssh"][0]
    print(f"  set-up time relay/openssh: {total:.2f}x to the end of `true`, {login:.2f}x to the inner "
          f"authentication (the rest is the far end running the command: the user's shell start-up)")
    return {"setup ratio": total, "login ratio": login}


# --- scale ------------------------------------------------------------------

async def gather_limited(limit, coros):
    sem = asyncio.Semaphore(limit)

    async def one(c):
        async with sem:
            return await c

    return await asyncio.gather(*(one(c) for c in coros))


async def hold_forward(conn, host, port, handshake):
    reader, writer = await conn.open_connection(host, port)
    if handshake:
        # A version line makes the far end start its sshd; read its answer.
        writer.write(b"SSH-2.0-relaybench\r\n")
        line = await reader.readline()
        if not line.startswith(b"SSH-2.0-"):
            raise RuntimeError(f"no sshd version line through the forward: {line!r}")
    return writer


async def close_all(conns):
    for c in conns:
        c.close()
    await asyncio.gather(*(c.wait_closed() for c in conns), return_exceptions=True)


async def scale_side(name, connect, forward, measure, nconns, nforwards, parallel):
    base = measure()
    t0 = time.monotonic()
    conns = await gather_limited(parallel, [connect() for _ in range(nconns)])
    t1 = time.monotonic()
    await asyncio.sleep(1.0)
    idle = measure()
    writers = await gather_limited(parallel, [forward(c) for c in conns[:nforwards]])
    t2 = time.monotonic()
    await asyncio.sleep(1.0)
    held = measure()
    print(f"  {name}: {nconns} connections in {t1 - t0:.1f} s, {nforwards} forwards in {t2 - t1:.1f} s")
    for w in writers:
        w.close()
    await close_all(conns)
    return base, idle, held


def per(delta_kib, count):
    return delta_kib / count if count else float("nan")


async def scale_async(s, relay, nconns, nforwards, handshake, parallel):
    key = asyncssh.read_private_key(s.key)
    cert = asyncssh.read_certificate(s.cert)

    # The OpenSSH jump host's forwards go to a local server that accepts and
    # holds the connection, unless they carry an SSH handshake to the target sshd.
    held_sockets = []

    async def hold(reader, writer):
        held_sockets.append(writer)
        await reader.read()
        writer.close()

    holder = await asyncio.start_server(hold, "127.0.0.1", 0, backlog=4096)
    hold_port = holder.sockets[0].getsockname()[1]

    def relay_mem():
        pss, rss = memory(relay.pid)
        return pss, rss, 1

    def sshd_mem():
        return tree_memory(s.jump.pid)

    relay_r = await scale_side(
        "relay",
        lambda: asyncssh.connect("127.0.0.1", relay.port, username="jh", known_hosts=None,
                                 client_keys=[(key, cert)], agent_path=None, config=None),
        lambda c: hold_forward(c, s.standin.id, 22, handshake), relay_mem, nconns, nforwards, parallel)
    sshd_r = await scale_side(
        "openssh",
        lambda: asyncssh.connect("127.0.0.1", s.jump.port, username=s.user, known_hosts=None,
                                 client_keys=[key], agent_path=None, config=None),
        lambda c: hold_forward(c, "127.0.0.1", s.target.port if handshake else hold_port, handshake),
        sshd_mem, nconns, nforwards, parallel)
    holder.close()
    for w in held_sockets:
        w.close()
    return relay_r, sshd_r


def scale(s, nconns, nforwards, handshake, parallel):
    target = ("the stand-in's sshd / the plain target sshd, after an SSH version exchange" if handshake else
              "held without bytes: the relay dials QUIC and opens a stream the stand-in never sees, the "
              "jump sshd connects to a local server that only holds the socket")
    print(f"\n== scale: {nconns} idle authenticated connections, then a forward on {nforwards} of them ({target})")
    relay = s.relay("relay-scale", per_ip=max(nforwards, 16))
    relay_r, sshd_r = asyncio.run(scale_async(s, relay, nconns, nforwards, handshake, parallel))
    s.procs.stop(relay.proc)
    wait_no_children(s.jump.pid)

    out = {}
    print(f"  {'':10s} {'idle conn PSS':>14s} {'(RSS)':>9s} {'+forward PSS':>13s} {'(RSS)':>9s}  processes")
    for name, (base, idle, held) in (("relay", relay_r), ("openssh", sshd_r)):
        conn_pss, conn_rss = per(idle[0] - base[0], nconns), per(idle[1] - base[1], nconns)
        fwd_pss, fwd_rss = per(held[0] - idle[0], nforwards), per(held[1] - idle[1], nforwards)
        procs = "1 (the relay)" if name == "relay" else f"{idle[2]} with idle connections, {held[2]} with forwards"
        print(f"  {name:10s} {conn_pss:10.1f} KiB {conn_rss:9.1f} {fwd_pss:9.1f} KiB {fwd_rss:9.1f}  {procs}")
        out[name] = (conn_pss, conn_pss + fwd_pss)
    idle_ratio = out["relay"][0] / out["openssh"][0]
    fwd_ratio = out["relay"][1] / out["openssh"][1]
    print(f"  memory per idle connection relay/openssh: {idle_ratio:.3f}x (target < 0.1x) "
          f"{'met' if idle_ratio < 0.1 else 'MISSED'}")
    print(f"  memory per forwarding connection relay/openssh: {fwd_ratio:.3f}x (target < 0.1x) "
          f"{'met' if fwd_ratio < 0.1 else 'MISSED'}")
    return {"idle memory ratio": idle_ratio, "forward memory ratio": fwd_ratio}


# --- driver -----------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(here)), "build", "rel"),
                    help="build directory holding src/relay/tovira-relay and tools/tovira-standin "
                         "(default: build/rel of this checkout)")
    ap.add_argument("--relay", help="tovira-relay binary (default: from --build)")
    ap.add_argument("--standin", help="tovira-standin binary (default: from --build)")
    ap.add_argument("--only", default="throughput,scale,setup",
                    help="comma-separated: throughput, parallel, scale, setup (parallel is left out unless named)")
    ap.add_argument("--parallel-forwards", type=int, default=8,
                    help="transfers at once in the parallel section (default 8)")
    ap.add_argument("--mib", type=int, default=2048, help="MiB per throughput transfer (default 2048)")
    ap.add_argument("--direction", default="down", choices=["down", "up", "down,up"],
                    help="down: the target sends (head -c), up: the client sends (into wc -c); default down")
    ap.add_argument("--pipe-target", action="store_true",
                    help="also run the OpenSSH jump host against an sshd -i behind pipes (pipe_target.py), the "
                         "shape of the stand-in's far end, to tell the far end's limit from the relay's")
    ap.add_argument("--rounds", type=int, default=1, help="throughput transfers per path (default 1)")
    ap.add_argument("--conns", type=int, default=1000, help="idle connections for the scale run (default 1000)")
    ap.add_argument("--forwards", type=int, default=1000,
                    help="forwards held for the scale run, one per connection, at most --conns (default 1000)")
    ap.add_argument("--handshake", action="store_true",
                    help="each held forward carries an SSH version exchange, so every relay forward runs an "
                         "sshd -i on the stand-in (two processes each) and every jump forward reaches the target sshd")
    ap.add_argument("--parallel", type=int, default=32, help="connections or forwards opened at once (default 32)")
    ap.add_argument("--setup-runs", type=int, default=15, help="set-up time runs per path (default 15)")
    ap.add_argument("--relay-cpus", help="run the relay under `taskset -c RELAY_CPUS` (it starts one thread per "
                                           "CPU it may use), e.g. 0 for a single-threaded relay")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (logs, configurations)")
    args = ap.parse_args()
    args.relay = args.relay or os.path.join(args.build, "src", "relay", "tovira-relay")
    args.standin = args.standin or os.path.join(args.build, "tools", "tovira-standin")
    args.forwards = min(args.forwards, args.conns)
    for b in (args.relay, args.standin, SSHD):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}")
    only = set(args.only.split(","))

    load = open("/proc/loadavg").read().split()[:3]
    print(f"machine: nproc {os.cpu_count()}, load average {' '.join(load)}, {subprocess.run(['ssh', '-V'], capture_output=True, text=True).stderr.strip()}")
    print("OpenSSH jump host: /usr/sbin/sshd -D -e with its own config, host key and AuthorizedKeysFile; its jump "
          "target is a plain sshd on a loopback port, same binary and same sshd_config file as the stand-in's "
          "`sshd -i` (the stand-in's own sshd is reachable only over QUIC)")

    # Every process started from here on may open as many descriptors as the
    # hard limit allows: the scale run holds thousands of sockets (two per
    # forward in the relay, a TCP and a UDP one).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="relay-bench-")
    procs = Procs()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = {}
    try:
        s = Setup(args, procs, work)
        if "throughput" in only:
            results.update(throughput(s, args.mib << 20, args.rounds, args.direction.split(",")))
        if "parallel" in only:
            results.update(parallel(s, args.mib << 20, args.parallel_forwards, args.rounds,
                                    args.direction.split(",")))
        if "setup" in only:
            results.update(setup_time(s, args.setup_runs))
        if "scale" in only:
            results.update(scale(s, args.conns, args.forwards, args.handshake, args.parallel))
    finally:
        procs.stop_all()
        if args.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
            if "s" in locals():
                shutil.rmtree(s.standin.dir, ignore_errors=True)
    print("\nsummary: " + ", ".join(f"{k} {v:.3g}x" for k, v in results.items()))


if __name__ == "__main__":
    main()
