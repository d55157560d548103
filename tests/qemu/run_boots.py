#!/usr/bin/python3
"""Boots the restore guest on QEMU under vesk-rozidar-vm: `run_boots.py SOURCE_DIR BUILD_DIR`.

Each boot is bounded; the script prints one run's output and exits non-zero on the first failed check.
"""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE, BUILD = sys.argv[1], sys.argv[2]
SHIPPED = os.path.join(BUILD, "bin", "vesk-rozidar-vm")
TESTING = os.path.join(BUILD, "bin", "vesk-rozidar-vm-testing")
PEERS = os.path.join(SOURCE, "tests", "peers")
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev", "virtio_pci", "virtio_console",
           "virtio_blk", "failover", "net_failover", "virtio_net", "virtio-rng"]
BOOT_LIMIT = 120
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def build_image(work):
    kernels = glob.glob(os.path.join(BUILD, "guest-kernel", "root", "boot", "vmlinuz-*"))
    if not kernels:
        sys.exit("no guest kernel under %s/guest-kernel: run scripts/setup" % BUILD)
    kernel = kernels[0]
    version = os.path.basename(kernel)[len("vmlinuz-"):]
    tree = os.path.join(work, "tree")
    for folder in ("bin", "dev", "proc", "sys", "tmp", "lib/modules"):
        os.makedirs(os.path.join(tree, folder), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(tree, "bin", "busybox"))
    shutil.copy(os.path.join(SOURCE, "tests", "qemu", "init"), os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    module_root = os.path.join(BUILD, "guest-kernel", "root", "lib", "modules", version, "kernel")
    for name in MODULES:
        found = glob.glob(os.path.join(module_root, "**", name + ".ko"), recursive=True)
        if found:
            shutil.copy(found[0], os.path.join(tree, "lib", "modules", name + ".ko"))
    initrd = os.path.join(work, "initrd.cpio")
    names = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
    with open(initrd, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=names, stdout=out, check=True)
    return kernel, initrd


class LinePeer:
    """A TCP peer on 127.0.0.1 that keeps the first line of every connection."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            with conn:
                data = b""
                while b"\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.lines.append(data.split(b"\n")[0].decode())


def run(argv, key, env=None, on_stderr_line=None):
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, **(env or {})))
    err_lines = []

    def read_err():
        for raw in child.stderr:
            err_lines.append(raw.decode("utf-8", "replace"))
            if on_stderr_line:
                on_stderr_line(child, err_lines[-1])

    reader = threading.Thread(target=read_err, daemon=True)
    reader.start()
    if key is not None:
        child.stdin.write(key)
        child.stdin.flush()
    try:
        out = child.stdout.read()
        child.wait(BOOT_LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    reader.join(5)
    return child, out.decode("utf-8", "replace"), "".join(err_lines)


def main():
    work = tempfile.mkdtemp(prefix="vesk-qemu-")
    kernel, initrd = build_image(work)
    image = os.path.join(work, "disk.img")
    with open(image, "wb") as f:
        f.write(b"\0" * (1 << 20))
    peer = LinePeer()

    # The shipped program with a disk image: the report last, the key in the image, the line at the peer.
    child, out, err = run([SHIPPED, "run", "--kernel", kernel, "--initrd", initrd, "--mode", "run", "--disk-image",
                           image, "--forward", "127.0.0.1:%d" % peer.port, "--timeout", "100"], b"the-escrow-key\n")
    print("---- standard output\n" + out + "---- standard error\n" + err + "---- exit %d" % child.returncode)
    check(child.returncode == 0, "shipped program: exit 0")
    check(out.splitlines()[-1:] == ['report {"ok":true}'], "shipped program: the report last on standard output")
    check(err.endswith("vesk-rozidar-vm: exit 0\n"), "shipped program: the exit line last")
    with open(image, "rb") as f:
        check(f.read(15) == b"the-escrow-key\n", "shipped program: the key in the image")
    check(peer.lines == ["line from the guest"], "shipped program: the line at the peer")

    # The test copy on QEMU with the drive handed over by the fakes.
    devices = os.path.join(work, "devices")
    os.makedirs(devices)
    with open(os.path.join(devices, "disk4"), "wb") as f:
        f.write(b"\0" * (1 << 20))
    with open(os.path.join(work, "diskutil.json"), "w") as f:
        json.dump({"disks": {"disk4": {"plist": {"DeviceIdentifier": "disk4", "WholeDisk": True, "Internal": False,
                                                 "VirtualOrPhysical": "Physical"}}}, "unmount_status": 0}, f)
    fakes = {"VESK_TEST_DISKUTIL": os.path.join(PEERS, "diskutil-fake"),
             "VESK_TEST_OSASCRIPT": os.path.join(PEERS, "osascript-fake"),
             "VESK_TEST_DEVICE_FOLDER": devices, "VESK_FAKE_DISKUTIL_CONFIG": os.path.join(work, "diskutil.json"),
             "VESK_TEST_MACHINE": "qemu"}
    child, out, err = run([TESTING, "run", "--kernel", kernel, "--initrd", initrd, "--mode", "check", "--disk", "disk4",
                           "--forward", "127.0.0.1:%d" % peer.port], b"drive-key\n", fakes)
    check(child.returncode == 0, "test copy on QEMU: exit 0 (%d)" % child.returncode)
    with open(os.path.join(devices, "disk4"), "rb") as f:
        check(f.read(10) == b"drive-key\n", "test copy on QEMU: the key in the drive file")

    # SIGTERM once the guest is ready: the guest's own code.
    def cancel_when_waiting(child, line):
        if "stage: waiting for the key" in line:
            child.send_signal(signal.SIGTERM)

    child, out, err = run([SHIPPED, "run", "--kernel", kernel, "--initrd", initrd, "--mode", "run"], None,
                          on_stderr_line=cancel_when_waiting)
    check(child.returncode == 3 and "stage: cancelled" in err, "SIGTERM after VESK-READY: the guest's 3")

    # SIGKILL of the program: QEMU goes with it.
    qemu = []

    def kill_when_booted(child, line):
        if "stage: waiting for the key" in line:
            with open("/proc/%d/task/%d/children" % (child.pid, child.pid)) as f:
                qemu.extend(int(p) for p in f.read().split())
            child.kill()

    run([SHIPPED, "run", "--kernel", kernel, "--initrd", initrd, "--mode", "check"], None,
        on_stderr_line=kill_when_booted)
    gone = False
    for _ in range(100):
        gone = bool(qemu) and all(not os.path.exists("/proc/%d" % pid) or
                                  open("/proc/%d/stat" % pid).read().split()[2] == "Z" for pid in qemu)
        if gone:
            break
        time.sleep(0.05)
    check(gone, "SIGKILL of the program leaves no QEMU")

    shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit("%d failed" % len(failures))


main()
