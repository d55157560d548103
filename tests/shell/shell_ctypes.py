"""What the Python shell tests share: the library's C types as ctypes sees them, a loaded library's buffer helpers,
and one child round run and judged."""
import ctypes
import subprocess
import sys
import time


class Buffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("length", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class Status(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buffer", Buffer)]


class ByteView(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


TOKEN = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.POINTER(Buffer), ctypes.POINTER(Status))
FREE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)


class TokenTable(ctypes.Structure):
    _fields_ = [("token", TOKEN), ("free", FREE)]


class Library:
    """The library loaded as a binding loads it, with its buffers' two entry points."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        status_p = ctypes.POINTER(Status)
        self._free = self.fn("kestrin_ffi_kestrin_core_buffer_free", None, Buffer, status_p)
        self._from_bytes = self.fn("kestrin_ffi_kestrin_core_buffer_from_bytes", Buffer, ByteView, status_p)

    def fn(self, name, restype, *argtypes):
        f = getattr(self.lib, name)
        f.restype = restype
        f.argtypes = list(argtypes)
        return f

    def to_buffer(self, data):
        raw = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        return self._from_bytes(ByteView(len(data), ctypes.cast(raw, ctypes.POINTER(ctypes.c_uint8))),
                                ctypes.byref(Status()))

    def drop(self, buffer):
        self._free(buffer, ctypes.byref(Status()))


def round_failed(child_args, limit_s, label):
    """Runs this script's child with `child_args`; prints and returns True when it did not end cleanly in time."""
    began = time.monotonic()
    try:
        run = subprocess.run([sys.executable, sys.argv[0], "--child"] + child_args, capture_output=True,
                             timeout=limit_s)
        code, err = run.returncode, run.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        code, err = "hung", ""
    took = time.monotonic() - began
    if code != 0 or "FATAL" in err or "terminate called" in err:
        print("%s: exit %s after %.1f s\n%s" % (label, code, took, err[-2000:]), file=sys.stderr)
        return True
    return False
