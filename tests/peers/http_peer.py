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
Usage: http_peer.py [--tls CERT KEY]
"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

OVER_LIMIT = 64 * 1024 * 1024 + 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    count = 0
    lock = threading.Lock()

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
        with Handler.lock:
            Handler.count += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path.startswith("/echo"):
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


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # serve until the test closes our stdin
    server.shutdown()


if __name__ == "__main__":
    main()
