"""Shared pieces of the enrollment tests: running the exec'd script in a
throwaway HOME and logging in with the files it installed."""

import os
import socket
import subprocess
import tempfile

FILES = ["cert.pub", "known_hosts", "config"]


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
