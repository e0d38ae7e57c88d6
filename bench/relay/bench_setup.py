"""What the relay benchmarks need to start and watch processes: readings
from /proc (CPU time, memory, children, listening ports) and the processes
under test (the stand-in machine, the relay, sshd as jump host and as
target) with the ssh command lines through each path."""

import getpass
import glob
import os
import shutil
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"
CIPHER = "chacha20-poly1305@openssh.com"
TICK = os.sysconf("SC_CLK_TCK")


# --- /proc readings ---------------------------------------------------------

def proc_stat(pid):
    """(utime+stime, cutime+cstime) of `pid` in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # rest[0] is field 3 (state); utime is field 14.
    return (int(rest[11]) + int(rest[12])) / TICK, (int(rest[13]) + int(rest[14])) / TICK


def thread_cpu(pid):
    """utime+stime of each thread of `pid`, by thread id."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            out[task] = (int(rest[11]) + int(rest[12])) / TICK
        except OSError:
            pass
    return out


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        c = todo.pop()
        out.append(c)
        todo += children(c)
    return out


def memory(pid):
    """(PSS, RSS) of `pid` in KiB."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def tree_memory(pid):
    """(PSS, RSS, process count) summed over the descendants of `pid`."""
    pss = rss = 0
    kids = descendants(pid)
    for c in kids:
        p, r = memory(c)
        pss += p
        rss += r
    return pss, rss, len(kids)


def wait_no_children(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while children(pid):
        if time.monotonic() > deadline:
            raise TimeoutError(f"process {pid} still has children {children(pid)}")
        time.sleep(0.05)


def listening_ports(pid):
    inodes = set()
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    found.append((int(fields[9]), int(fields[1].rsplit(":", 1)[1], 16)))
    return [port for _, port in sorted(found)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


# --- the processes under test -----------------------------------------------

def keygen(*args):
    subprocess.run(["ssh-keygen", "-q", *args], check=True, capture_output=True, timeout=30)


class Procs:
    """Every process this run started, killed at the end by its own handle."""

    def __init__(self):
        self.all = []

    def start(self, argv, log_path, env=None):
        log = open(log_path, "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        proc.log_file = log
        self.all.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.log_file.close()

    def stop_all(self):
        for proc in self.all:
            self.stop(proc)


class StandIn:
    def __init__(self, procs, binary, work):
        before = set(glob.glob("/tmp/tovira-standin.*"))
        self.key = os.path.join(work, "machine_ed25519")
        self.out = os.path.join(work, "standin.out")
        self.proc = procs.start([binary, "--key", self.key, "--listen", "127.0.0.1:0"], self.out)

        def first_line():
            with open(self.out) as f:
                line = f.readline()
            if self.proc.poll() is not None:
                raise RuntimeError(f"the stand-in ended: {open(self.out).read()}")
            return line if line.endswith("\n") else None

        self.id, self.addr = wait_for("the stand-in printed no endpoint id", first_line).split()
        made = sorted(set(glob.glob("/tmp/tovira-standin.*")) - before)
        configs = [os.path.join(d, "sshd_config") for d in made if os.path.exists(os.path.join(d, "sshd_config"))]
        if len(configs) != 1:
            raise RuntimeError(f"cannot tell the stand-in's sshd configuration among {made}")
        self.sshd_config = configs[0]
        self.dir = made[0]


class Relay:
    def __init__(self, procs, binary, work, name, standin, per_ip, cpus=None):
        state = os.path.join(work, f"{name}-state")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVIRA_RELAY_")}
        env.update({"NO_COLOR": "1", "TOVIRA_RELAY_PEERS": f"{standin.id}@{standin.addr}"})
        self.log = os.path.join(work, f"{name}.log")
        # The relay runs one thread per CPU it may use; taskset narrows that.
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proc = procs.start([*pin, binary, "--state", state, "--listen", "127.0.0.1:0", "--public", "relay.bench:2222",
                                 "--per-ip", str(per_ip), "--max-conns", str(max(per_ip, 4096))], self.log, env)
        self.pid = self.proc.pid

        def port():
            if self.proc.poll() is not None:
                raise RuntimeError(f"the relay ended: {open(self.log).read()}")
            with open(self.log) as f:
                if "listening on" not in f.read():
                    return None
            ports = listening_ports(self.pid)
            return ports[0] if ports else None

        self.port = wait_for("the relay does not listen", port)


class Sshd:
    """A listening sshd in the foreground (-D -e) on a loopback port."""

    def __init__(self, procs, work, name, config, extra=()):
        self.port = free_port()
        self.log = os.path.join(work, f"{name}.log")
        argv = [SSHD, "-D", "-e", "-f", config, "-o", "ListenAddress=127.0.0.1", "-o", f"Port={self.port}",
                "-o", "PidFile=none", "-o", "MaxStartups=100000", "-o", "MaxSessions=100000"]
        for opt in extra:
            argv += ["-o", opt]
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation directory
        self.proc = procs.start(argv, self.log)
        self.pid = self.proc.pid

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError(f"sshd {name} ended: {open(self.log).read()}")
            return self.port in listening_ports(self.pid)

        wait_for(f"sshd {name} does not listen", up)


def jump_sshd_config(work, user_pub):
    d = os.path.join(work, "jump-sshd")
    os.makedirs(d)
    keygen("-t", "ed25519", "-N", "", "-C", "jump-host", "-f", os.path.join(d, "host_ed25519"))
    shutil.copy(user_pub, os.path.join(d, "authorized_keys"))
    path = os.path.join(d, "sshd_config")
    with open(path, "w") as f:
        f.write(f"""HostKey {d}/host_ed25519
AuthorizedKeysFile {d}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers {CIPHER}
LogLevel ERROR
""")
    return path


class Setup:
    def __init__(self, args, procs, work):
        self.args = args
        self.procs = procs
        self.work = work
        self.user = getpass.getuser()
        self.standin = StandIn(procs, args.standin, work)
        self.key = os.path.join(work, "user")
        keygen("-t", "ed25519", "-N", "", "-C", "bench-user", "-f", self.key)
        keygen("-s", self.standin.key, "-I", "bench", "-n", self.user, "-V", "-5m:+4h", self.key + ".pub")
        self.cert = self.key + "-cert.pub"
        self.target = Sshd(procs, work, "target-sshd", self.standin.sshd_config)
        self.jump = Sshd(procs, work, "jump-sshd", jump_sshd_config(work, self.key + ".pub"))
        self.pipe_port = None
        if args.pipe_target:
            log = os.path.join(work, "pipe-target.out")
            self.pipe = procs.start([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "pipe_target.py"), self.standin.sshd_config], log)

            def port():
                if self.pipe.poll() is not None:
                    raise RuntimeError(f"pipe_target.py ended: {open(log).read()}")
                with open(log) as f:
                    line = f.readline()
                return int(line) if line.endswith("\n") else None

            self.pipe_port = wait_for("pipe_target.py printed no port", port)
        self.config = os.path.join(work, "ssh_config")
        with open(self.config, "w") as f:
            f.write(f"""Host *
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
  IdentitiesOnly yes
  IdentityFile {self.key}
  CertificateFile {self.cert}
  Ciphers {CIPHER}
  Compression no
  ControlMaster no
  ControlPath none
  ConnectTimeout 30
""")

    def relay(self, name, per_ip=16):
        return Relay(self.procs, self.args.relay, self.work, name, self.standin, per_ip, self.args.relay_cpus)

    def via_relay(self, relay, command):
        return ["ssh", "-F", self.config, "-J", f"jh@127.0.0.1:{relay.port}", f"{self.user}@{self.standin.id}",
                command]

    def via_jump(self, command, port=None):
        return ["ssh", "-F", self.config, "-J", f"{self.user}@127.0.0.1:{self.jump.port}", "-p",
                str(port or self.target.port), f"{self.user}@127.0.0.1", command]
