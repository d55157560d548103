#!/usr/bin/env python3
"""A scripted principal chat server on 127.0.0.1 and an ephemeral port: the message stream and the send route, in
the order the test picks, for the open chat's tests.

Usage: python3 principal_chat_server.py
Prints {"event":"listening","port":N} as its first line and serves until its stdin closes.

  GET  /api/principal/chat/stream?session=S[&since=N]
       200 text/event-stream: every kept message whose created_at is above since (since is exclusive, as a server
       may take it), then every message kept later, each as one "data:" line; the body ends at a cut.
  POST /api/principal/chat/send {"session","text"}
       keeps the person's copy {"id":"c<k>","direction":"from_orik","text"} and a reply {"id":"r<k>",
       "direction":"from_session","text":"re: <text>"}, both at the clock's second, in the order set:
         "answer": the answer (200 {}), then the copy, then the reply;
         "copy":   the copy, then the answer, then the reply;
         "reply":  the copy, then the reply, then the answer;
       with GAP_S between the steps.
Control paths:
  PUT  /_peer/order  {"order":"answer"|"copy"|"reply","clock":SECONDS}
  POST /_peer/add    {"id","direction","text","created_at"}: keeps one message (sent to open streams)
  POST /_peer/cut    ends every open stream's body
  GET  /_peer/log    [{"method","target"}, ...] for every request outside /_peer/
  POST /_peer/reset
"""
import json
import select
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GAP_S = 0.15
HOLD_LIMIT_S = 60
LOCK = threading.Lock()
STATE = {"messages": [], "cuts": 0, "order": "answer", "clock": 1_700_000_000, "sends": 0, "log": []}


def keep(message):
    with LOCK:
        STATE["messages"].append(message)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_json(self):
        length = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(length) or b"{}")

    def reply_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def control(self):
        key = (self.command, self.path)
        value = self.body_json()  # read whole, so that the connection serves the next request
        if key == ("PUT", "/_peer/order"):
            with LOCK:
                STATE["order"] = value["order"]
                STATE["clock"] = value["clock"]
        elif key == ("POST", "/_peer/add"):
            keep(value)
        elif key == ("POST", "/_peer/cut"):
            with LOCK:
                STATE["cuts"] += 1
        elif key == ("GET", "/_peer/log"):
            with LOCK:
                return self.reply_json(200, list(STATE["log"]))
        elif key == ("POST", "/_peer/reset"):
            with LOCK:
                STATE.update(messages=[], cuts=STATE["cuts"] + 1, order="answer", sends=0, log=[])
        else:
            return self.reply_json(404, {"error": "no such control"})
        return self.reply_json(200, {"ok": True})

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return not self.connection.recv(65536)
        except OSError:
            return True

    def stream(self, since):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        with LOCK:
            cuts = STATE["cuts"]
            backlog = [m for m in STATE["messages"] if since is None or m["created_at"] > since]
            sent = len(STATE["messages"])
        deadline = time.monotonic() + HOLD_LIMIT_S
        fresh = backlog
        try:
            while True:
                for message in fresh:
                    self.wfile.write(b"data: " + json.dumps(message).encode() + b"\n\n")
                self.wfile.flush()
                time.sleep(0.01)
                with LOCK:
                    if STATE["cuts"] != cuts:
                        break
                    fresh = STATE["messages"][sent:]
                    sent = len(STATE["messages"])
                if time.monotonic() > deadline or self.client_gone():
                    break
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        if self.path.startswith("/_peer/"):
            return self.control()
        with LOCK:
            STATE["log"].append({"method": "GET", "target": self.path})
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/api/principal/chat/stream":
            return self.reply_json(404, {"error": "not found"})
        query = urllib.parse.parse_qs(url.query)
        since = int(query["since"][0]) if "since" in query else None
        return self.stream(since)

    def do_POST(self):
        if self.path.startswith("/_peer/"):
            return self.control()
        with LOCK:
            STATE["log"].append({"method": "POST", "target": self.path})
        if self.path != "/api/principal/chat/send":
            return self.reply_json(404, {"error": "not found"})
        text = self.body_json()["text"]
        with LOCK:
            STATE["sends"] += 1
            k = STATE["sends"]
            order = STATE["order"]
            at = STATE["clock"]
        copy = {"id": "c%d" % k, "direction": "from_orik", "text": text, "created_at": at}
        reply = {"id": "r%d" % k, "direction": "from_session", "text": "re: " + text, "created_at": at}
        steps = {
            "answer": [None, copy, reply],
            "copy": [copy, None, reply],
            "reply": [copy, reply, None],
        }[order]
        for i, step in enumerate(steps):
            if i:
                time.sleep(GAP_S)
            if step is None:
                self.reply_json(200, {})
            else:
                keep(step)

    do_PUT = control


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"event": "listening", "port": server.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
