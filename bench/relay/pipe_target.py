#!/usr/bin/python3
"""A TCP listener on a loopback port that runs `sshd -i -f CONFIG` per
connection behind two pipes, copying 32 KiB at a time between the socket and
the pipes as the stand-in machine does between its QUIC stream and its sshd.
It gives the OpenSSH jump host a far end shaped like the relay's. Prints the
port on the first line, then serves until killed.

    pipe_target.py SSHD_CONFIG
"""

import os
import socket
import subprocess
import sys
import threading

SSHD = "/usr/sbin/sshd"
CHUNK = 32 << 10


def to_sshd(conn, proc):
    fd = proc.stdin.fileno()
    try:
        while True:
            data = conn.recv(CHUNK)
            if not data:
                break
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
    except OSError:
        pass
    close_input(proc)


def close_input(proc):
    try:
        proc.stdin.close()
    except (OSError, ValueError):
        pass


def from_sshd(conn, proc):
    fd = proc.stdout.fileno()
    try:
        while True:
            data = os.read(fd, CHUNK)
            if not data:
                break
            conn.sendall(data)
    except OSError:
        pass
    # sshd closed its output: the session is over, as in the stand-in.
    close_input(proc)
    proc.terminate()
    proc.wait()
    conn.close()


def main():
    config = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        proc = subprocess.Popen([SSHD, "-i", "-f", config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        threading.Thread(target=to_sshd, args=(conn, proc), daemon=True).start()
        threading.Thread(target=from_sshd, args=(conn, proc), daemon=True).start()


if __name__ == "__main__":
    main()
