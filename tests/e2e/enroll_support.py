"""Shared pieces of the enrollment tests: the user's side of the relay,
running the exec'd script in a throwaway HOME and logging in with the files
it installed."""

import os
import socket
import subprocess
import tempfile

import jump_support as js

FILES = ["cert.pub", "known_hosts", "config"]


def free_tcp_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class UserSide:
    """A plain user key, a started relay whose public name is the loopback
    address it listens on (`host`: 127.0.0.1 or ::1), and an OpenSSH client
    configuration that reaches it with that key. stop() ends the relay."""

    def __init__(self, work_dir, host="127.0.0.1"):
        self.key = os.path.join(work_dir, "user")
        js.keygen("-t", "ed25519", "-N", "", "-C", "user", "-f", self.key)
        self.port = free_tcp_port(host)
        self.public = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.relay = js.LoggedRelay(args=["--public", self.public], listen=self.public)
        self.known_hosts = self.relay.startup()["known_hosts"]
        self.config = js.write_client_config(os.path.join(work_dir, "client_config"), self.key,
                                             [f"Port {self.port}"])

    def stop(self):
        self.relay.stop()


def shells():
    """/bin/sh (dash on Debian) and bash, those that are there."""
    return [s for s in ("/bin/sh", "/bin/bash") if os.access(s, os.X_OK)]


def run_script(work, script, shell="/bin/sh"):
    """Runs the enrollment script with `shell` in a throwaway HOME holding an
    empty ~/.ssh; returns the finished run and the HOME."""
    home = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(home, ".ssh"))
    sh = subprocess.run([shell], input=script, env={"HOME": home, "PATH": os.environ["PATH"]}, cwd=home,
                        capture_output=True, timeout=30)
    return sh, home


def tree(home):
    """Every path below `home`, relative to it."""
    found = set()
    for top, dirs, files in os.walk(home):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), home))
    return found


def installed(alias):
    base = os.path.join(".ssh", "tovira", alias)
    return {".ssh", ".ssh/config", ".ssh/tovira", base, *(os.path.join(base, f) for f in FILES)}


def log_in_with_installed_config(home, alias, key):
    """ssh to <alias>.tovira with the installed fragment. ssh expands ~ from
    the password database, not from HOME, so the fragment is used with its
    paths spelled out."""
    with open(os.path.join(home, ".ssh", "tovira", alias, "config")) as f:
        fragment = f.read().replace("~/", home + "/")
    config = os.path.join(home, "loop_config")
    with open(config, "w") as f:
        f.write(fragment)
        f.write(f"Host *\n  BatchMode yes\n  LogLevel ERROR\n  IdentitiesOnly yes\n  IdentityFile {key}\n"
                "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n")
    return subprocess.run(["ssh", "-F", config, f"{alias}.tovira", "echo on-the-machine"], capture_output=True,
                          timeout=120)
