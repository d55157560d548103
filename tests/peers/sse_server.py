#!/usr/bin/env python3
"""A scripted server-sent event stream on 127.0.0.1 and an ephemeral port, for the chat stream's tests.

Usage: python3 sse_server.py
Prints {"event":"listening","port":N} as its first line and serves until its stdin closes.

Every GET outside /_peer/ takes the next answer of the script in turn (the last one repeating; none: 404):
  {"status":200, "lines":["data: {...}", ...], "line_delay_ms":0, "big_line_bytes":0,
   "then":"close"|"hold"|"drop", "head":true, "chunk_bytes":0, "chunk_delay_ms":0, "latin1":false}
  - head false: the request is read and never answered.
  - big_line_bytes N: before the lines, one line "data: " followed by N bytes "a", sent in 1 MiB pieces.
  - chunk_bytes N: the lines' bytes go out in pieces of N bytes, chunk_delay_ms apart, cutting through lines.
  - latin1: each character of the lines is sent as one byte (U+00FF as 0xFF), so a line may be invalid UTF-8.
  - then "close" ends the body by closing the connection; "hold" keeps it open and silent until the client goes;
    "drop" closes the connection as soon as the request is read, with no answer at all.
Control paths:
  PUT  /_peer/script  {"answers":[ANSWER, ...]}
  GET  /_peer/log     [{"event":"request","target","headers":[[name,value],...],"at_ms"},
                       {"event":"closed","target","at_ms"}, ...]   ("closed": the client went while held)
  POST /_peer/reset
"""
import json
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"answers": [], "taken": 0, "log": []}
HOLD_LIMIT_S = 60


def now_ms():
    return time.monotonic() * 1000.0


def log(entry):
    with LOCK:
        STATE["log"].append(entry)


def next_answer():
    with LOCK:
        answers = STATE["answers"]
        if not answers:
            return None
        answer = answers[min(STATE["taken"], len(answers) - 1)]
        STATE["taken"] += 1
        return answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        key = (self.command, self.path)
        if key == ("PUT", "/_peer/script"):
            with LOCK:
                STATE["answers"] = json.loads(body)["answers"]
                STATE["taken"] = 0
            return self.reply_json(200, {"ok": True})
        if key == ("GET", "/_peer/log"):
            with LOCK:
                return self.reply_json(200, list(STATE["log"]))
        if key == ("POST", "/_peer/reset"):
            with LOCK:
                STATE.update(answers=[], taken=0, log=[])
            return self.reply_json(200, {"ok": True})
        return self.reply_json(404, {"error": "no such control"})

    def wait_for_close(self):
        """Keeps the connection open and silent until the client closes it."""
        deadline = time.monotonic() + HOLD_LIMIT_S
        sock = self.connection
        while time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                try:
                    if not sock.recv(65536):
                        break
                except OSError:
                    break
        log({"event": "closed", "target": self.path, "at_ms": now_ms()})
        self.close_connection = True

    def send_line(self, text, encoding="utf-8"):
        self.wfile.write(text.encode(encoding) + b"\n")
        self.wfile.flush()

    def do_GET(self):
        if self.path.startswith("/_peer/"):
            return self.control()
        log({"event": "request", "target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
             "at_ms": now_ms()})
        answer = next_answer()
        if answer is None:
            return self.reply_json(404, {"error": "not scripted"})
        if answer.get("then") == "drop":
            self.close_connection = True
            return None
        if not answer.get("head", True):
            return self.wait_for_close()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        try:
            big = answer.get("big_line_bytes", 0)
            if big:
                self.wfile.write(b"data: ")
                piece = b"a" * (1 << 20)
                left = big
                while left > 0:
                    self.wfile.write(piece[:min(left, len(piece))])
                    left -= len(piece)
                self.wfile.write(b"\n")
            encoding = "latin-1" if answer.get("latin1", False) else "utf-8"
            chunk = answer.get("chunk_bytes", 0)
            if chunk:
                body = b"".join(line.encode(encoding) + b"\n" for line in answer.get("lines", []))
                for at in range(0, len(body), chunk):
                    if at:
                        time.sleep(answer.get("chunk_delay_ms", 0) / 1000.0)
                    self.wfile.write(body[at:at + chunk])
                    self.wfile.flush()
            for line in [] if chunk else answer.get("lines", []):
                delay = answer.get("line_delay_ms", 0)
                if delay:
                    time.sleep(delay / 1000.0)
                self.send_line(line, encoding)
        except OSError:
            log({"event": "closed", "target": self.path, "at_ms": now_ms()})
            self.close_connection = True
            return
        if answer.get("then", "close") == "hold":
            return self.wait_for_close()
        self.close_connection = True

    do_PUT = control
    do_POST = control


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"event": "listening", "port": server.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
