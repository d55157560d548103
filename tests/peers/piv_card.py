#!/usr/bin/env python3
"""A software PIV card on 127.0.0.1, for the card session's tests.

Written from NIST SP 800-73-4 (SELECT, VERIFY, GENERAL AUTHENTICATE, GET RESPONSE, status words) and, for the
YubiKey serial (INS 0xF8) and slot metadata (INS 0xF7), from the card session's own description: metadata is tag
0x01 (algorithm: 0x11 P-256, 0x14 P-384) and tag 0x04 holding tag 0x86 (the public point).

Usage: python3 piv_card.py
Prints {"event":"listening","port":N} first. Each TCP connection is one card session from reset: frames are a
4-byte big-endian length and the bytes (a command APDU in, the answer with its status words out).

Control, one JSON object a line on stdin, one JSON answer a line on stdout:
  {"op":"setup","serial":N,"pin":"123456","tries":3,"chunk":256,
   "slots":{"9c":{"alg":17,"policy":"always"|"once"|"never"},...}}
        replaces the card for connections made from now on (a connection keeps the card it started with);
        answers {"keys":{"9c":"04…"}} (hex points). Default: serial 12345678, PIN 123456, 3 tries, chunk 256,
        no keys.
  {"op":"fault","ins":"87","p2":"9c","status":"6982"} | {"op":"fault","answer":"hex","times":N|null,"delay_ms":N}
        the next command (of that INS and P2, where given) is answered with that status (or those raw bytes, neither
        chunked nor logged apart) instead; "times" null repeats it for ever, default 1.
  {"op":"metadata","slot":"82","hex":"…"}    raw metadata answer data for a slot (status 9000)
  {"op":"ecdh","slot":"9a","point":"04…"}    the card's own ECDH: {"x":"hex"}
  {"op":"log"} every APDU so far: {"log":[{"apdu":"hex","answer":"hex"}]}
  {"op":"clear_log"}  forgets the log and every fault not yet used
"""
import json
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

PIV_AID = bytes.fromhex("A000000308")
ALG_P256 = 0x11
ALG_P384 = 0x14
CURVES = {ALG_P256: ec.SECP256R1(), ALG_P384: ec.SECP384R1()}
DEFAULT_POLICY = {0x9C: "always", 0x9E: "never"}

lock = threading.Lock()
log = []
faults = []
raw_metadata = {}


class Card:
    def __init__(self, setup):
        self.serial = setup.get("serial", 12345678)
        self.pin = setup.get("pin", "123456").encode()
        self.tries = setup.get("tries", 3)
        self.max_tries = self.tries
        self.chunk = setup.get("chunk", 256)
        self.slots = {}
        for name, slot in setup.get("slots", {}).items():
            number = int(name, 16)
            alg = slot.get("alg", ALG_P256)
            key = ec.generate_private_key(CURVES[alg])
            policy = slot.get("policy", DEFAULT_POLICY.get(number, "once"))
            self.slots[number] = {"alg": alg, "key": key, "policy": policy}

    def point(self, number):
        return self.slots[number]["key"].public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


card = Card({})


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + value


def parse_tlv(data):
    out, at = {}, 0
    while len(data) - at >= 2:
        tag, first = data[at], data[at + 1]
        at += 2
        length = first
        if first == 0x81:
            if at + 1 > len(data):
                break
            length = data[at]
            at += 1
        elif first == 0x82:
            if at + 2 > len(data):
                break
            length = data[at] << 8 | data[at + 1]
            at += 2
        if at + length > len(data):
            break
        out[tag] = data[at:at + length]
        at += length
    return out


def sw(word):
    return struct.pack(">H", word)


class Session:
    """One connection: the card's state from reset."""

    def __init__(self, card):
        self.card = card
        self.verified = False
        self.fresh_pin = False  # a VERIFY since the last use of an "always" slot
        self.pending = b""

    def split(self, data):
        """The answer with status 9000, or its first chunk and 61xx with the rest kept for GET RESPONSE."""
        if len(data) <= self.card.chunk:
            self.pending = b""
            return data + sw(0x9000)
        self.pending = data[self.card.chunk:]
        return data[:self.card.chunk] + bytes([0x61, min(len(self.pending), 256) & 0xFF])

    def answer(self, apdu):
        if len(apdu) < 4:
            return sw(0x6700)
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        data, le = b"", None
        if len(body) == 1:
            le = body[0]
        elif len(body) > 1:
            lc = body[0]
            data = body[1:1 + lc]
            rest = body[1 + lc:]
            if len(data) != lc or len(rest) > 1:
                return sw(0x6700)
            le = rest[0] if rest else None
        if cla != 0x00:
            return sw(0x6E00)
        if ins == 0xC0:
            if not self.pending:
                return sw(0x6985)
            want = le if le else 256
            part, self.pending = self.pending[:min(want, self.card.chunk)], self.pending[min(want, self.card.chunk):]
            if self.pending:
                return part + bytes([0x61, min(len(self.pending), 256) & 0xFF])
            return part + sw(0x9000)
        self.pending = b""
        handler = {0xA4: self.select, 0xF8: self.serial, 0x20: self.verify, 0xF7: self.metadata,
                   0x87: self.general_authenticate}.get(ins)
        if handler is None:
            return sw(0x6D00)
        return handler(p1, p2, data)

    def select(self, p1, p2, data):
        if p1 != 0x04 or not PIV_AID.startswith(data[:5]) or len(data) < 5:
            return sw(0x6A82)
        template = tlv(0x4F, bytes.fromhex("0000100001")) + tlv(0x79, tlv(0x4F, PIV_AID))
        return self.split(tlv(0x61, template))

    def serial(self, p1, p2, data):
        return self.split(struct.pack(">I", self.card.serial))

    def verify(self, p1, p2, data):
        if p2 != 0x80:
            return sw(0x6A88)
        with lock:
            if not data:
                return sw(0x9000) if self.verified else sw(0x63C0 | self.card.tries)
            if len(data) != 8:
                return sw(0x6A80)
            if self.card.tries == 0:
                return sw(0x6983)
            if data.rstrip(b"\xff") != self.card.pin:
                self.card.tries -= 1
                self.verified = False
                return sw(0x63C0 | self.card.tries)
            self.card.tries = self.card.max_tries
        self.verified = True
        self.fresh_pin = True
        return sw(0x9000)

    def metadata(self, p1, p2, data):
        with lock:
            raw = raw_metadata.get(p2)
        if raw is not None:
            return self.split(raw)
        slot = self.card.slots.get(p2)
        if slot is None:
            return sw(0x6A82)
        return self.split(tlv(0x01, bytes([slot["alg"]])) + tlv(0x04, tlv(0x86, self.card.point(p2))))

    def pin_satisfied(self, slot):
        policy = slot["policy"]
        if policy == "never":
            return True
        if policy == "always":
            ok = self.fresh_pin
            self.fresh_pin = False
            return ok
        return self.verified

    def general_authenticate(self, p1, p2, data):
        slot = self.card.slots.get(p2)
        if slot is None:
            return sw(0x6A82)
        if p1 != slot["alg"]:
            return sw(0x6A80)
        template = parse_tlv(data).get(0x7C)
        if template is None:
            return sw(0x6A80)
        fields = parse_tlv(template)
        if 0x82 not in fields or (0x81 in fields) == (0x85 in fields):
            return sw(0x6A80)
        if not self.pin_satisfied(slot):
            return sw(0x6982)
        key = slot["key"]
        if 0x81 in fields:
            digest = fields[0x81]
            if len(digest) != 32:
                return sw(0x6A80)
            result = key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        else:
            try:
                peer = ec.EllipticCurvePublicKey.from_encoded_point(key.curve, fields[0x85])
            except ValueError:
                return sw(0x6A80)
            result = key.exchange(ec.ECDH(), peer)
        return self.split(tlv(0x7C, tlv(0x82, result)))


def take_fault(apdu):
    with lock:
        for fault in faults:
            if fault.get("ins") is not None and int(fault["ins"], 16) != apdu[1]:
                continue
            if fault.get("p2") is not None and (len(apdu) < 4 or int(fault["p2"], 16) != apdu[3]):
                continue
            if fault.get("times") is not None:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    faults.remove(fault)
            return fault
    return None


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def serve(conn):
    with lock:
        session = Session(card)
    with conn:
        while True:
            head = read_exact(conn, 4)
            if head is None:
                return
            apdu = read_exact(conn, struct.unpack(">I", head)[0])
            if apdu is None:
                return
            fault = take_fault(apdu) if len(apdu) > 1 else None
            if fault is not None:
                time.sleep(fault.get("delay_ms", 0) / 1000)
                answer = bytes.fromhex(fault["answer"]) if "answer" in fault else bytes.fromhex(fault["status"])
            else:
                answer = session.answer(apdu)
            with lock:
                log.append({"apdu": apdu.hex().upper(), "answer": answer.hex().upper()})
            conn.sendall(struct.pack(">I", len(answer)) + answer)


def accept(server):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def control(request):
    global card
    op = request.get("op")
    if op == "setup":
        fresh = Card(request)
        with lock:
            card = fresh
            raw_metadata.clear()
        return {"keys": {f"{n:02x}": fresh.point(n).hex() for n in fresh.slots}}
    if op == "fault":
        fault = dict(request)
        fault.setdefault("times", 1)
        with lock:
            faults.append(fault)
        return {"ok": True}
    if op == "metadata":
        with lock:
            raw_metadata[int(request["slot"], 16)] = bytes.fromhex(request["hex"])
        return {"ok": True}
    if op == "ecdh":
        with lock:
            key = card.slots[int(request["slot"], 16)]["key"]
        peer = ec.EllipticCurvePublicKey.from_encoded_point(key.curve, bytes.fromhex(request["point"]))
        return {"x": key.exchange(ec.ECDH(), peer).hex()}
    if op == "log":
        with lock:
            return {"log": list(log)}
    if op == "clear_log":
        with lock:
            log.clear()
            faults.clear()
        return {"ok": True}
    return {"error": f"unknown op {op}"}


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    threading.Thread(target=accept, args=(server,), daemon=True).start()
    print(json.dumps({"event": "listening", "port": server.getsockname()[1]}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = control(json.loads(line))
        except Exception as e:  # a test's mistake: say so rather than hang the test
            reply = {"error": repr(e)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
