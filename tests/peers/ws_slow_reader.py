#!/usr/bin/python3
"""A web-socket peer on a slow or stopped uplink, for the socket write tests: `ws_slow_reader.py`.

Listens on 127.0.0.1 (any free port) with a 64 KiB receive buffer, prints the port on a line, then upgrades every
connection on a thread of its own. The request path says how it reads what the client sends:
  /rate/N        at most N bytes a second (a tenth of it every 100 ms)
  /read-nothing  nothing at all, for at most 60 s
It prints "message OPCODE LENGTH" for each whole message the client sent (fragments joined) and "closed COUNT"
with the bytes read once the connection has ended. Every connection ends within 120 s.
"""
import base64
import hashlib
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
lock = threading.Lock()


def report(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def upgrade(conn):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        head += chunk
    lines = head.split(b"\r\n")
    path = lines[0].split(b" ")[1].decode()
    key = next(l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return path


class Frames:
    """Joins the client's frames into messages as bytes arrive, holding only the headers."""

    def __init__(self):
        self.pending = b""
        self.skip = 0
        self.opcode = None
        self.length = 0

    def feed(self, data):
        while data:
            if self.skip:
                taken = min(self.skip, len(data))
                self.skip -= taken
                self.length += taken
                data = data[taken:]
                if not self.skip:
                    self.frame_done()
                continue
            self.pending += data
            data = b""
            header = self.header()
            if header is None:
                return
            size, payload = header
            rest = self.pending[size:]
            self.pending = b""
            self.skip = payload
            if not payload:
                self.frame_done()
            data = rest

    def header(self):
        p = self.pending
        if len(p) < 2:
            return None
        size, payload = 2, p[1] & 0x7F
        if payload == 126:
            if len(p) < 4:
                return None
            size, payload = 4, struct.unpack(">H", p[2:4])[0]
        elif payload == 127:
            if len(p) < 10:
                return None
            size, payload = 10, struct.unpack(">Q", p[2:10])[0]
        size += 4 if p[1] & 0x80 else 0
        if len(p) < size:
            return None
        self.fin = bool(p[0] & 0x80)
        opcode = p[0] & 0x0F
        if opcode != 0:
            self.opcode = opcode
        return size, payload

    def frame_done(self):
        if self.fin and self.opcode is not None and self.opcode < 8:
            report("message %d %d" % (self.opcode, self.length))
            self.length = 0
            self.opcode = None
        elif self.fin and self.opcode is not None:
            self.length = 0
            self.opcode = None


def serve(conn):
    with conn:
        path = upgrade(conn)
        if path is None:
            return
        frames, count, start = Frames(), 0, time.monotonic()
        if path == "/read-nothing":
            time.sleep(60)
        elif path.startswith("/rate/"):
            piece = max(int(path[len("/rate/"):]) // 10, 1)
            conn.settimeout(1)
            while time.monotonic() - start < 120:
                began = time.monotonic()
                try:
                    data = conn.recv(piece)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                count += len(data)
                frames.feed(data)
                time.sleep(max(0.1 - (time.monotonic() - began), 0))
        report("closed %d" % count)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report(str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
