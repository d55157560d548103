#!/usr/bin/env python3
"""An SSH server on 127.0.0.1 for the developer machine's tests: OpenSSH's own sshd in inetd mode.

Usage: ssh_gateway.py CONFIG
Listens on 127.0.0.1 and an ephemeral port, prints {"port": N} as its first line, and runs
`/usr/sbin/sshd -i -f CONFIG` for each connection, the connection as its standard input and output. The
configuration file is read anew for each connection, so a test may switch the host key between connections.
Serves until its standard input closes, then ends every sshd it started.
"""
import json
import os
import select
import socket
import subprocess
import sys

SSHD = "/usr/sbin/sshd"


def main():
    config = sys.argv[1]
    if os.geteuid() == 0:
        # As root, sshd wants its privilege-separation folder.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)

    children = []
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if listener in ready:
            conn, _ = listener.accept()
            children.append(subprocess.Popen([SSHD, "-i", "-f", config], stdin=conn, stdout=conn,
                                             stderr=subprocess.DEVNULL, close_fds=True))
            conn.close()
        children = [c for c in children if c.poll() is None]
    for child in children:
        child.terminate()
    for child in children:
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()


if __name__ == "__main__":
    main()
