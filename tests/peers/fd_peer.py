#!/usr/bin/python3
"""Descriptor passing over a unix stream socket, the other side of the restore VM runner's hand-over.

  fd_peer.py send SOCKET COUNT FILE  connects, sends the byte 42 with COUNT descriptors of FILE (opened
                                     read-write; none when COUNT is 0)
  fd_peer.py receive SOCKET          listens, prints "listening", takes one connection and one message;
                                     prints "byte=B fds=N" and writes "written through the descriptor"
                                     at the start of the first descriptor's file
"""
import os
import socket
import sys


def send(path, count, file_path):
    fds = [os.open(file_path, os.O_RDWR) for _ in range(count)]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        socket.send_fds(s, [b"\x2a"], fds)


def receive(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(path)
        listener.listen(1)
        listener.settimeout(20)
        print("listening", flush=True)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(20)
            message, fds, _, _ = socket.recv_fds(connection, 1, 4)
            print("byte=%d fds=%d" % (message[0] if message else -1, len(fds)), flush=True)
            if fds:
                os.pwrite(fds[0], b"written through the descriptor", 0)
            for fd in fds:
                os.close(fd)


if sys.argv[1] == "send":
    send(sys.argv[2], int(sys.argv[3]), sys.argv[4])
else:
    receive(sys.argv[2])
