#!/usr/bin/env python3
"""Another process holding folder locks, then stopped: a holder that never lets go on its own.

usage: lock_holder.py PATH...   a folder's path takes the folder's own flock; any other path is a lock file,
made when missing. Once every lock is held it prints "held", then stops itself (SIGSTOP). Resumed (SIGCONT), it
lets go once its standard input ends; the test may also kill it, which lets go at once.
"""
import fcntl
import os
import signal
import sys


def main():
    held = []
    for path in sys.argv[1:]:
        if os.path.isdir(path):
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        else:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held.append(fd)
    print("held", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    sys.stdin.read()  # bounded by the test: it closes our input or kills us
    for fd in held:
        os.close(fd)


if __name__ == "__main__":
    main()
