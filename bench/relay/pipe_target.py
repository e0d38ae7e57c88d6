#!/usr/bin/python3
"""A TCP listener on a loopback port that runs `sshd -i -f CONFIG` per
connection on one end of a socket pair, copying 32 KiB at a time between the
connection and the other end as the stand-in machine does between its QUIC
stream and its sshd. It gives the OpenSSH jump host a far end shaped like the
relay's (a copying process in front of `sshd -i`). Prints the port on the
first line, then serves until killed.

    pipe_target.py SSHD_CONFIG
"""

import socket
import subprocess
import sys
import threading

SSHD = "/usr/sbin/sshd"
CHUNK = 32 << 10
BUFFER = 4 << 20
SO_SNDBUFFORCE, SO_RCVBUFFORCE = 32, 33


def big_buffers(s):
    for force, plain in ((SO_SNDBUFFORCE, socket.SO_SNDBUF), (SO_RCVBUFFORCE, socket.SO_RCVBUF)):
        try:
            s.setsockopt(socket.SOL_SOCKET, force, BUFFER)
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, plain, BUFFER)


def to_sshd(conn, ours):
    try:
        while True:
            data = conn.recv(CHUNK)
            if not data:
                break
            ours.sendall(data)
    except OSError:
        pass
    try:
        ours.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def from_sshd(conn, ours, proc):
    try:
        while True:
            data = ours.recv(CHUNK)
            if not data:
                break
            conn.sendall(data)
    except OSError:
        pass
    # sshd closed its output: the session is over, as in the stand-in.
    proc.terminate()
    proc.wait()
    ours.close()
    conn.close()


def main():
    config = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        ours, theirs = socket.socketpair()
        big_buffers(ours)
        big_buffers(theirs)
        proc = subprocess.Popen([SSHD, "-i", "-f", config], stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
        theirs.close()
        threading.Thread(target=to_sshd, args=(conn, ours), daemon=True).start()
        threading.Thread(target=from_sshd, args=(conn, ours, proc), daemon=True).start()


if __name__ == "__main__":
    main()
