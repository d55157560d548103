#!/usr/bin/python3
"""A TCP peer for the guest socket forwarder's tests: `tcp_peer.py MODE [PORT]`.

Listens on 127.0.0.1 (PORT, or any free port), prints the port on a line, then serves every connection on a
thread of its own and prints one line per connection when it is done with it:
  mirror N   sends N bytes (byte i is i % 251) while it reads until end of data; "got COUNT SHA256"
  late       reads until end of data, then sends "last words\\n" and closes; "got COUNT SHA256"
  first      sends "early\\n" and shuts its sending side, then reads until end of data; "got COUNT SHA256"
  line       reads one line, answers "ack\\n" and closes; "line TEXT"
"""
import hashlib
import socket
import sys
import threading

PATTERN = bytes(i % 251 for i in range(251 * 1024))


def pattern(n):
    whole, rest = divmod(n, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


def read_all(conn):
    digest, count = hashlib.sha256(), 0
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return count, digest.hexdigest()
        count += len(chunk)
        digest.update(chunk)


lock = threading.Lock()


def report(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(conn, mode, argument):
    with conn:
        if mode == "mirror":
            sender = threading.Thread(target=lambda: (conn.sendall(pattern(argument)), conn.shutdown(socket.SHUT_WR)))
            sender.start()
            count, sha = read_all(conn)
            sender.join()
            report("got %d %s" % (count, sha))
        elif mode == "late":
            count, sha = read_all(conn)
            conn.sendall(b"last words\n")
            report("got %d %s" % (count, sha))
        elif mode == "first":
            conn.sendall(b"early\n")
            conn.shutdown(socket.SHUT_WR)
            count, sha = read_all(conn)
            report("got %d %s" % (count, sha))
        elif mode == "line":
            data = b""
            while b"\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.sendall(b"ack\n")
            report("line " + data.split(b"\n")[0].decode("utf-8", "replace"))


def main():
    mode = sys.argv[1]
    argument = int(sys.argv[2]) if mode == "mirror" else 0
    port = int(sys.argv[3 if mode == "mirror" else 2]) if len(sys.argv) > (3 if mode == "mirror" else 2) else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    report(str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode, argument), daemon=True).start()


main()
