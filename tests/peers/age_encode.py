#!/usr/bin/python3
"""Writes age v1 files with chosen stanzas, for tests of the reader.

Usage: age_encode.py PLAN.json OUT.age [PLAN.json OUT.age ...]
PLAN: {"plaintext_hex": "...", "file_key_hex": optional,
       "stanzas": [ {"type": "piv-p256", "recipient_hex": <65-byte uncompressed point>},
                    {"type": "raw", "tag": "...", "args": [...], "body_hex": "..." | "body": "file_key"} ]}
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CHUNK = 64 * 1024


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def hkdf(key, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(key)


def compress(point):
    return bytes([2 + (point[64] & 1)]) + point[1:33]


def piv_p256_stanza(recipient, file_key):
    recipient_key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), recipient)
    ephemeral = ec.generate_private_key(ec.SECP256R1())
    shared = ephemeral.exchange(ec.ECDH(), recipient_key)
    ephemeral_point = ephemeral.public_key().public_bytes(serialization.Encoding.X962,
                                                         serialization.PublicFormat.CompressedPoint)
    recipient_compressed = compress(recipient)
    tag = hashlib.sha256(recipient_compressed).digest()[:4]
    wrap_key = hkdf(shared, ephemeral_point + recipient_compressed, b"piv-p256")
    body = ChaCha20Poly1305(wrap_key).encrypt(bytes(12), file_key, None)
    return "piv-p256", [b64(tag), b64(ephemeral_point)], body


def stanza_text(tag, args, body):
    lines = ["-> " + " ".join([tag] + args)]
    encoded = b64(body)
    while True:
        lines.append(encoded[:64])
        if len(encoded) < 64:
            break
        encoded = encoded[64:]
    return "\n".join(lines) + "\n"


def payload(file_key, plaintext):
    nonce = os.urandom(16)
    key = hkdf(file_key, nonce, b"payload")
    aead = ChaCha20Poly1305(key)
    out = bytearray(nonce)
    chunks = [plaintext[i:i + CHUNK] for i in range(0, len(plaintext), CHUNK)] or [b""]
    for counter, chunk in enumerate(chunks):
        final = 1 if counter == len(chunks) - 1 else 0
        out += aead.encrypt(bytes(3) + counter.to_bytes(8, "big") + bytes([final]), chunk, None)
    return bytes(out)


def encode(plan):
    file_key = bytes.fromhex(plan["file_key_hex"]) if "file_key_hex" in plan else os.urandom(16)
    header = "age-encryption.org/v1\n"
    for s in plan["stanzas"]:
        if s["type"] == "piv-p256":
            tag, args, body = piv_p256_stanza(bytes.fromhex(s["recipient_hex"]), file_key)
        else:
            tag, args = s["tag"], s.get("args", [])
            body = file_key if s.get("body") == "file_key" else bytes.fromhex(s.get("body_hex", ""))
        header += stanza_text(tag, args, body)
    header += "---"
    mac = hmac.new(hkdf(file_key, b"", b"header"), header.encode(), "sha256").digest()
    header += " " + b64(mac) + "\n"
    return header.encode() + payload(file_key, bytes.fromhex(plan.get("plaintext_hex", "")))


def main():
    for plan_path, out in zip(sys.argv[1::2], sys.argv[2::2]):
        with open(plan_path) as f:
            plan = json.load(f)
        with open(out, "wb") as f:
            f.write(encode(plan))


if __name__ == "__main__":
    main()
