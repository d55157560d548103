#!/usr/bin/env python3
"""A Python shell that leaves while a call of its own waits in the library.

CPython finalises before the C exit handlers run, so a library thread, or a call the shell started, that calls the
shell after that enters a dead interpreter. A binding says the shell is leaving from its own atexit (the exported
shell_leaving); from then on the library calls nothing of the shell. Each round runs a child interpreter that loads
the library with ctypes, as a binding does (with Python's ssl loaded first, so OpenSSL's clean-up runs after the
library's exit handlers and waits for the calls under way), and leaves:
- "refused": a daemon thread in OwnerScreens.answer_gate against a box that refuses connections, in the retry's
  2 s pause when the main module returns;
- "503": the same against a box that answers 503;
- "outbox": daemon threads enqueueing into an outbox in a loop, a listener of the shell's subscribed;
- "told": the main thread says the shell is leaving while a thread pauses in answer_gate, and waits for that call:
  it must fail at once with KestrinError::Other "the process is ending", the token source asked no more.
The child must exit with status 0 every round: no signal, no abort, no hang.

    exit_while_pausing_shell_test.py LIBRARY [ROUNDS]
"""
import ctypes
import http.server
import os
import socket
import subprocess
import sys
import threading
import time

from shell_ctypes import FREE, TOKEN, Buffer, Library, Status, TokenTable, round_failed

ROUNDS = 4
CHILD_LIMIT_S = 60


# ---- the child: a shell on the library

ITEMS = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_uint64, Buffer, ctypes.c_void_p, ctypes.POINTER(Status))


class OutboxListenerTable(ctypes.Structure):
    _fields_ = [("on_items", ITEMS), ("free", FREE)]


def string(text):
    data = text.encode()
    return len(data).to_bytes(4, "big") + data


# GateAnswer: id, label, other, dismiss, photos, option_id, content_hash.
GATE_ANSWER = string("g1") + b"\x01" + string("Approve") + b"\x00" + b"\x00" + (0).to_bytes(4, "big") + b"\x00\x00"
PROCESS_ENDING = (9).to_bytes(4, "big") + string("the process is ending")  # KestrinError::Other


def child(library_path, base_url, shape, work_dir):
    import atexit
    import ssl  # noqa: F401  OpenSSL set up by the interpreter first, as many shells do

    library = Library(library_path)
    fn, to_buffer, drop = library.fn, library.to_buffer, library.drop
    status_p = ctypes.POINTER(Status)
    shell_leaving = fn("kestrin_ffi_vesk_client_kit_fn_func_shell_leaving", None, status_p)
    # The binding's own exit hook, registered first so that it runs last of the interpreter's.
    atexit.register(lambda: shell_leaving(ctypes.byref(Status())))

    seen = {"tokens": 0, "items": 0}

    def token(handle, result, status):
        seen["tokens"] += 1
        result[0] = to_buffer(b"token")

    def on_items(handle, version, items, result, status):
        drop(items)
        seen["items"] += 1

    def free(handle):
        pass

    token_table = TokenTable(TOKEN(token), FREE(free))
    listener_table = OutboxListenerTable(ITEMS(on_items), FREE(free))
    # A binding keeps its callback tables for the life of the process: the library may call them until it ends.
    for table in (token_table, listener_table):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(table))
    fn("kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource", None, ctypes.c_void_p)(ctypes.addressof(token_table))
    fn("kestrin_ffi_vesk_client_kit_fn_init_callback_outboxlistener", None, ctypes.c_void_p)(
        ctypes.addressof(listener_table))

    if shape == "outbox":
        outbox_new = fn("kestrin_ffi_vesk_client_kit_fn_constructor_outbox_new", ctypes.c_void_p, Buffer, status_p)
        clone = fn("kestrin_ffi_vesk_client_kit_fn_clone_outbox", ctypes.c_void_p, ctypes.c_void_p, status_p)
        subscribe = fn("kestrin_ffi_vesk_client_kit_fn_method_outbox_subscribe", ctypes.c_uint64, ctypes.c_void_p,
                       ctypes.c_uint64, status_p)
        enqueue = fn("kestrin_ffi_vesk_client_kit_fn_method_outbox_enqueue", Buffer, ctypes.c_void_p, Buffer, Buffer,
                     status_p)
        outbox = outbox_new(to_buffer(os.path.join(work_dir, "outbox.json").encode()), ctypes.byref(Status()))
        subscribe(clone(outbox, ctypes.byref(Status())), 1, ctypes.byref(Status()))

        def write():
            while True:
                status = Status()
                drop(enqueue(clone(outbox, ctypes.byref(Status())), to_buffer(b'{"n":1}'), to_buffer(b"\x00"),
                             ctypes.byref(status)))
                if status.code != 0:
                    drop(status.error_buffer)

        for _ in range(6):  # several: one of them is in an outbox call whenever the interpreter finishes
            threading.Thread(target=write, daemon=True).start()
        deadline = time.monotonic() + 20
        while seen["items"] < 20 and time.monotonic() < deadline:
            time.sleep(0.005)
        if seen["items"] < 20:
            sys.exit(43)
        return  # the writer is inside an outbox call, its listener called on it, as the interpreter finishes

    api_create = fn("kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create", ctypes.c_void_p, Buffer,
                    ctypes.c_uint64, status_p)
    screens_live = fn("kestrin_ffi_kestrin_core_fn_constructor_ownerscreens_live", ctypes.c_void_p, ctypes.c_void_p,
                      status_p)
    answer_gate = fn("kestrin_ffi_kestrin_core_fn_method_ownerscreens_answer_gate", Buffer, ctypes.c_void_p, Buffer,
                     status_p)
    api = api_create(to_buffer(base_url.encode()), 1, ctypes.byref(Status()))
    screens = screens_live(api, ctypes.byref(Status()))
    outcome = {}

    def answer():
        status = Status()
        result = answer_gate(screens, to_buffer(GATE_ANSWER), ctypes.byref(status))
        drop(result)
        error = ctypes.string_at(status.error_buffer.data, status.error_buffer.length) if status.code == 1 else b""
        outcome.update(code=status.code, error=error, at=time.monotonic())
        if status.code != 0:
            drop(status.error_buffer)

    worker = threading.Thread(target=answer, daemon=True)
    worker.start()
    deadline = time.monotonic() + 20
    while seen["tokens"] < 1 and time.monotonic() < deadline:
        time.sleep(0.005)
    if seen["tokens"] < 1:
        sys.exit(44)
    time.sleep(0.3)  # the first attempt failed: the call is in its 2 s pause
    if shape != "told":
        return  # the main module returns: the interpreter finalises with the call still pausing

    told = time.monotonic()
    shell_leaving(ctypes.byref(Status()))
    worker.join(5)
    if worker.is_alive() or outcome["at"] - told > 1.0:
        sys.exit(51)
    if outcome["code"] != 1 or outcome["error"] != PROCESS_ENDING:
        sys.exit(52)
    if seen["tokens"] != 1:
        sys.exit(53)


# ---- the parent: the boxes, the rounds and their verdicts

class Answers503(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        body = b'{"error":"busy"}'
        self.send_response(503)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def refused_url():
    """An address where nothing listens: a port just bound and let go."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


def main(argv):
    if len(argv) >= 2 and argv[1] == "--child":
        child(argv[2], argv[3], argv[4], argv[5])
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    library = argv[1]
    rounds = int(argv[2]) if len(argv) > 2 else ROUNDS
    box = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers503)
    threading.Thread(target=box.serve_forever, daemon=True).start()
    urls = {"refused": refused_url(), "503": "http://127.0.0.1:%d" % box.server_address[1],
            "outbox": "", "told": refused_url()}
    failures = 0
    work = os.environ.get("TMPDIR", "/tmp")
    shapes = ("refused", "503", "outbox", "told")
    try:
        for shape in shapes:
            for n in range(rounds):
                folder = os.path.join(work, "kestrin-exit-pausing-%d-%s-%d" % (os.getpid(), shape, n))
                os.makedirs(folder, exist_ok=True)
                failures += round_failed([library, urls[shape], shape, folder], CHILD_LIMIT_S,
                                         "%s, round %d" % (shape, n))
                subprocess.run(["rm", "-rf", folder])
    finally:
        box.shutdown()
    print("%d of %d rounds failed" % (failures, len(shapes) * rounds), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
