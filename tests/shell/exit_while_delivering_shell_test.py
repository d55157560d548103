#!/usr/bin/env python3
"""A Python shell that leaves while the library's threads still call into it.

CPython's finalization ends a thread that calls into the interpreter after it began, with pthread_exit: the thread
unwinds through the library's frames, which must let it go. Each round runs a child interpreter that loads the test
copy of the library with ctypes (as a binding does), opens a developer terminal on the tests' two sshd whose shell
pours output (each chunk an on_changed), starts the live push stream against a server that sends a wake every few
milliseconds, and returns from its main module while both deliver. The child must exit with status 0: no abort
("FATAL: exception not rethrown", "terminate called"), no other signal. The rounds take three shapes: plain; the
terminal stopped just before leaving, so that its on_closed comes during the finalization; and the shell's objects
released by their finalizers as the interpreter goes, so that the library releases the listeners on its threads.

    exit_while_delivering_shell_test.py TESTING_LIBRARY SSE_SERVER_PY [ROUNDS]
"""
import ctypes
import json
import subprocess
import sys
import time
import urllib.request

from shell_ctypes import FREE, TOKEN, Buffer, Library, Status, TokenTable, round_failed

ROUNDS = 4
CHILD_LIMIT_S = 60


# ---- the child: a shell on the library

NO_ARGS = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_void_p, ctypes.POINTER(Status))
ONE_BUFFER = ctypes.CFUNCTYPE(None, ctypes.c_uint64, Buffer, ctypes.c_void_p, ctypes.POINTER(Status))
A_STATUS = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_uint16, ctypes.c_void_p, ctypes.POINTER(Status))


class TerminalTable(ctypes.Structure):
    _fields_ = [("on_open", NO_ARGS), ("on_changed", NO_ARGS), ("on_closed", ONE_BUFFER), ("free", FREE)]


class PushTable(ctypes.Structure):
    _fields_ = [("on_wake", ONE_BUFFER), ("on_status", A_STATUS), ("free", FREE)]


def child(library_path, base_url, shape):
    library = Library(library_path)
    fn, to_buffer, drop = library.fn, library.to_buffer, library.drop
    status_p = ctypes.POINTER(Status)

    seen = {"changes": 0, "wakes": 0, "open": False}

    # The listeners do a little Python work each time, as a binding's would.
    def on_open(handle, result, status):
        seen["open"] = True

    def on_changed(handle, result, status):
        seen["changes"] += 1

    def on_closed(handle, error, result, status):
        drop(error)

    def on_wake(handle, wake, result, status):
        drop(wake)
        seen["wakes"] += 1

    def on_status(handle, code, result, status):
        pass

    def token(handle, result, status):
        result[0] = to_buffer(b"token")

    def free(handle):
        pass

    terminal_table = TerminalTable(NO_ARGS(on_open), NO_ARGS(on_changed), ONE_BUFFER(on_closed), FREE(free))
    push_table = PushTable(ONE_BUFFER(on_wake), A_STATUS(on_status), FREE(free))
    token_table = TokenTable(TOKEN(token), FREE(free))
    # A binding keeps its callback tables for the life of the process: the library may call them until it ends.
    for table in (terminal_table, push_table, token_table):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(table))
    fn("kestrin_ffi_kestrin_core_fn_init_callback_devterminallistener", None, ctypes.c_void_p)(
        ctypes.addressof(terminal_table))
    fn("kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener", None, ctypes.c_void_p)(
        ctypes.addressof(push_table))
    fn("kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource", None, ctypes.c_void_p)(
        ctypes.addressof(token_table))

    pane_new = fn("kestrin_ffi_kestrin_core_fn_constructor_vtpane_new", ctypes.c_void_p, ctypes.c_uint16,
                  ctypes.c_uint16, status_p)
    terminal_open = fn("kestrin_ffi_kestrin_core_fn_func_probe_dev_terminal_open", ctypes.c_void_p, ctypes.c_void_p,
                       ctypes.c_uint64, status_p)
    terminal_clone = fn("kestrin_ffi_kestrin_core_fn_clone_devterminal", ctypes.c_void_p, ctypes.c_void_p, status_p)
    terminal_input = fn("kestrin_ffi_kestrin_core_fn_method_devterminal_input", ctypes.c_int8, ctypes.c_void_p,
                        Buffer, status_p)
    terminal_stop = fn("kestrin_ffi_kestrin_core_fn_method_devterminal_stop", None, ctypes.c_void_p, status_p)
    terminal_free = fn("kestrin_ffi_kestrin_core_fn_free_devterminal", None, ctypes.c_void_p, status_p)
    api_create = fn("kestrin_ffi_kestrin_core_fn_constructor_kestrinapi_create", ctypes.c_void_p, Buffer,
                    ctypes.c_uint64, status_p)
    push_start = fn("kestrin_ffi_kestrin_core_fn_constructor_pushlive_start", ctypes.c_void_p, ctypes.c_void_p,
                    ctypes.c_uint64, status_p)
    push_free = fn("kestrin_ffi_kestrin_core_fn_free_pushlive", None, ctypes.c_void_p, status_p)

    status = Status()
    pane = pane_new(80, 24, ctypes.byref(status))
    terminal = terminal_open(pane, 1, ctypes.byref(status))
    if status.code != 0 or not terminal:
        sys.exit(41)
    command = b"while :; do echo pour-pour-pour-pour; done\n"
    terminal_input(terminal_clone(terminal, ctypes.byref(status)), to_buffer(len(command).to_bytes(4, "big") + command),
                   ctypes.byref(status))
    api = api_create(to_buffer(base_url.encode()), 3, ctypes.byref(status))
    push = push_start(api, 2, ctypes.byref(status))
    if status.code != 0 or not push:
        sys.exit(42)
    deadline = time.monotonic() + 30
    while (seen["changes"] < 20 or seen["wakes"] < 20) and time.monotonic() < deadline:
        time.sleep(0.01)
    if seen["changes"] < 20 or seen["wakes"] < 20:
        sys.exit(43)

    if shape == "stopped":
        terminal_stop(terminal_clone(terminal, ctypes.byref(status)), ctypes.byref(status))
    if shape == "released":
        class Held:
            """A shell object as a binding wraps it: released by its finalizer."""

            def __init__(self, handle, free_function):
                self.handle, self.free_function = handle, free_function

            def __del__(self):
                self.free_function(self.handle, ctypes.byref(Status()))

        global held
        held = [Held(terminal, terminal_free), Held(push, push_free)]
    # Returns from the main module while both deliver: the interpreter's finalization begins.


# ---- the parent: the peers, the rounds and their verdicts

def start_sse_server(script):
    server = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = json.loads(server.stdout.readline())["port"]
    wakes = ['data: {"type":"gate","m":"ab%02x"}' % (i % 256) for i in range(20000)]
    answer = {"status": 200, "lines": wakes, "line_delay_ms": 1, "then": "hold"}
    request = urllib.request.Request("http://127.0.0.1:%d/_peer/script" % port, method="PUT",
                                     data=json.dumps({"answers": [answer]}).encode())
    urllib.request.urlopen(request, timeout=10).read()
    return server, port


def main(argv):
    if len(argv) >= 2 and argv[1] == "--child":
        child(argv[2], argv[3], argv[4])
        return 0
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, sse_script = argv[1], argv[2]
    rounds = int(argv[3]) if len(argv) > 3 else ROUNDS
    server, port = start_sse_server(sse_script)
    failures = 0
    try:
        for shape in ("plain", "stopped", "released"):
            for n in range(rounds):
                failures += round_failed([library, "http://127.0.0.1:%d" % port, shape], CHILD_LIMIT_S,
                                         "%s, round %d" % (shape, n))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    print("%d of %d rounds failed" % (failures, 3 * rounds), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
