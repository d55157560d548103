"""A loopback HTTP(S) server for the HTTP client's tests.

Prints its port on the first line of stdout, then serves until stdin closes.
  /echo...            200, the request as JSON: method, path, headers (in order), body
  /status/<n>         status n; the body is the query's `body` value
  /header             200 "ok" carrying the header named by `name` with `value`
  /redirect           302 to /echo
  /big                a body one byte over 64 MiB, with Content-Length
  /big-unsized        the same, without Content-Length (ends with the connection)
  /api/x              404 "gone"
  /raw-bytes          200 with bytes that are not UTF-8
  /count              how many requests came before (this one not counted)
  /chain/<n>          302 to /chain/<n-1>, and /chain/0 answers 200 "end of chain"
  /away/<host>/<rest> the query's `status` (302) to http://<host>:<this port>/<rest>
  /_log               200, every request so far (this one aside) as JSON: method, path, headers
Scripted paths (--routes FILE, a JSON object from path to one answer or a list of answers, the
n-th request of a path getting the n-th, the last one repeating). An answer is an object:
  status (200), headers ([[name, value]]), location (a Location header),
  body (text) | body_b64 | file (a path) | length (that many "x" bytes),
  delay_ms (before the head), body_delay_ms (between head and body),
  sized (true: with Content-Length; false: ends with the connection),
  cut_at (states the whole length, sends that many bytes, then closes),
  endless (true: a body that never ends, until the client leaves or 30 s pass).
  /_cut               200, the endless bodies the client closed so far: [{"path", "sent"}]
A feed file (range_file: a path) honours "Range: bytes=N-": 206 with "Content-Range: bytes N-(L-1)/L",
sent with socket.sendfile, or 416 when N is not below L. Its options: ignore_range (always 200 and
the whole file), content_range (this header text instead), drop_after (close after that many body
bytes), extra (that many "x" bytes after the file, the length stated to match), throttle_bps (bytes
a second, in 16 KiB sends).
Usage: http_peer.py [--tls CERT KEY] [--routes FILE]
"""
import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

OVER_LIMIT = 64 * 1024 * 1024 + 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    count = 0
    lock = threading.Lock()
    routes = {}
    served = {}  # path -> requests answered from its script
    log = []
    cut = []  # endless bodies the client closed: path and bytes sent

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=(), sized=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if sized:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        if not sized:
            self.close_connection = True

    def _handle(self):
        if self.path == "/count":
            self._send(200, str(Handler.count).encode())
            return
        if self.path == "/_log":
            with Handler.lock:
                entries = list(Handler.log)
            self._send(200, json.dumps(entries).encode(), [("Content-Type", "application/json")])
            return
        if self.path == "/_cut":
            with Handler.lock:
                entries = list(Handler.cut)
            self._send(200, json.dumps(entries).encode(), [("Content-Type", "application/json")])
            return
        with Handler.lock:
            Handler.count += 1
            Handler.log.append({"method": self.command, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()]})
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path in Handler.routes:
            self._scripted(url.path)
        elif url.path.startswith("/chain/"):
            left = int(url.path[len("/chain/"):])
            if left > 0:
                self._send(302, b"moved", [("Location", "/chain/%d" % (left - 1))])
            else:
                self._send(200, b"end of chain")
        elif url.path.startswith("/away/"):
            host, _, rest = url.path[len("/away/"):].partition("/")
            status = int(query.get("status", "302"))
            self._send(status, b"moved", [("Location", "http://%s:%d/%s" % (host, self.server.server_address[1], rest))])
        elif url.path.startswith("/echo"):
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "has_content_length": "Content-Length" in self.headers,
            }
            self._send(200, json.dumps(record).encode(), [("Content-Type", "application/json")])
        elif url.path.startswith("/status/"):
            self._send(int(url.path[len("/status/"):]), query.get("body", "").encode())
        elif url.path == "/header":
            self._send(200, b"ok", [(query["name"], query["value"])])
        elif url.path == "/redirect":
            self._send(302, b"", [("Location", "/echo")])
        elif url.path in ("/big", "/big-unsized"):
            self._send_big(url.path == "/big")
        elif url.path == "/api/x":
            self._send(404, b"gone")
        elif url.path == "/raw-bytes":
            self._send(200, b"ok \xff\xfe end")
        else:
            self._send(404, b"no such path")

    def _scripted(self, path):
        script = Handler.routes[path]
        if isinstance(script, list):
            with Handler.lock:
                n = Handler.served.get(path, 0)
                Handler.served[path] = n + 1
            answer = script[min(n, len(script) - 1)]
        else:
            answer = script
        time.sleep(answer.get("delay_ms", 0) / 1000)
        if "range_file" in answer:
            self._serve_range(answer)
            return
        if "body_b64" in answer:
            body = base64.b64decode(answer["body_b64"])
        elif "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        elif "length" in answer:
            body = b"x" * answer["length"]
        else:
            body = answer.get("body", "").encode()
        headers = [tuple(h) for h in answer.get("headers", [])]
        if "location" in answer:
            headers.append(("Location", answer["location"]))
        self.send_response(answer.get("status", 200))
        for name, value in headers:
            self.send_header(name, value)
        endless = answer.get("endless", False)
        sized = answer.get("sized", True) and not endless
        if sized:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        time.sleep(answer.get("body_delay_ms", 0) / 1000)
        try:
            if endless:
                chunk = b"x" * 65536
                until = time.monotonic() + 30
                sent = 0
                try:
                    while time.monotonic() < until:
                        self.wfile.write(chunk)
                        sent += len(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    with Handler.lock:
                        Handler.cut.append({"path": path, "sent": sent})
                    raise
            elif "cut_at" in answer:
                self.wfile.write(body[:answer["cut_at"]])
                self.wfile.flush()
                self.close_connection = True
            elif self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _serve_range(self, answer):
        import os
        path = answer["range_file"]
        size = os.path.getsize(path)
        start = 0
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-") and not answer.get("ignore_range"):
            start = int(wanted[len("bytes="):-1])
            if start >= size:
                self._send(416, b"", [("Content-Range", "bytes */%d" % size)])
                return
        extra = answer.get("extra", 0)
        length = size - start + extra
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", answer.get("content_range", "bytes %d-%d/%d" % (start, size - 1, size)))
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        budget = answer.get("drop_after", length)
        rate = answer.get("throttle_bps", 0)
        try:
            with open(path, "rb") as f:
                if rate:
                    f.seek(start)
                    left = min(budget, size - start)
                    while left > 0:
                        piece = f.read(min(16384, left))
                        self.wfile.write(piece)
                        self.wfile.flush()
                        left -= len(piece)
                        time.sleep(len(piece) / rate)
                else:
                    self.connection.sendfile(f, start, min(budget, size - start))
            if extra and budget > size - start:
                self.wfile.write(b"x" * min(extra, budget - (size - start)))
        except (BrokenPipeError, ConnectionResetError):
            pass
        if budget < length:
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def _send_big(self, sized):
        self.send_response(200)
        if sized:
            self.send_header("Content-Length", str(OVER_LIMIT))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * (1024 * 1024)
        left = OVER_LIMIT
        try:
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):  # a client that left early is no fault
            super().handle_error(request, client_address)


def main():
    args = sys.argv[1:]
    tls = None
    while args:
        if args[0] == "--tls" and len(args) >= 3:
            tls, args = (args[1], args[2]), args[3:]
        elif args[0] == "--routes" and len(args) >= 2:
            with open(args[1], "rb") as f:
                Handler.routes = json.load(f)
            args = args[2:]
        else:
            sys.exit("usage: http_peer.py [--tls CERT KEY] [--routes FILE]")
    server = Server(("127.0.0.1", 0), Handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # serve until the test closes our stdin
    server.shutdown()


if __name__ == "__main__":
    main()
