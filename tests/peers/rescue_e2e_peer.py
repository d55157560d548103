#!/usr/bin/env python3
"""The rescue channel's far end in Python: libsodium (PyNaCl) and the cryptography package.

stdin: one JSON object; stdout: one JSON object.
  {"op":"agent","secret_hex","eph_hex","grant_id_hex","open":[frame text, ...],"seal":[{"n":k,"text":"..."}, ...]}
      -> {"opened":[plaintext or null, ...],"sealed":[frame text, ...]}
     The agent's keys follow from the app's secret (the test knows it), the eph converted by libsodium and
     HKDF-SHA256 salted with the grant id; frames the app sealed open under "app->agent", frames for the app are
     sealed under "agent->app" with the numbers given.
  {"op":"convert","ephs":[hex, ...]}
      -> {"sodium":[hex or null, ...],"exact":[hex or null, ...]}: libsodium's crypto_sign_ed25519_pk_to_curve25519
     (null where it refuses) and (1 + y) / (1 - y) mod 2^255 - 19 with Python's integers (null for y >= p or y = 1).
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings

P = 2**255 - 19


def exact(eph: bytes):
    y = int.from_bytes(eph, "little") & ((1 << 255) - 1)
    if y >= P or y == 1:
        return None
    u = (1 + y) * pow((1 - y) % P, P - 2, P) % P
    return u.to_bytes(32, "little").hex()


def sodium(eph: bytes):
    try:
        return bindings.crypto_sign_ed25519_pk_to_curve25519(eph).hex()
    except Exception:
        return None


def key(shared: bytes, salt: bytes, info: str) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info.encode()).derive(shared)


def nonce(n: int) -> bytes:
    return b"\0\0\0\0" + n.to_bytes(8, "little")


def agent(req):
    secret = bytes.fromhex(req["secret_hex"])
    u = bindings.crypto_sign_ed25519_pk_to_curve25519(bytes.fromhex(req["eph_hex"]))
    shared = bindings.crypto_scalarmult(secret, u)
    salt = bytes.fromhex(req["grant_id_hex"])
    from_app = key(shared, salt, "vesk-rescue-e2e/1 app->agent")
    to_app = key(shared, salt, "vesk-rescue-e2e/1 agent->app")
    opened = []
    for text in req.get("open", []):
        frame = json.loads(text)
        try:
            plain = bindings.crypto_aead_chacha20poly1305_ietf_decrypt(
                base64.b64decode(frame["ct"], validate=True), None, nonce(frame["n"]), from_app)
            opened.append(plain.decode())
        except Exception:
            opened.append(None)
    sealed = []
    for item in req.get("seal", []):
        ct = bindings.crypto_aead_chacha20poly1305_ietf_encrypt(item["text"].encode(), None, nonce(item["n"]), to_app)
        sealed.append(json.dumps({"ct": base64.b64encode(ct).decode(), "n": item["n"], "type": "sealed"},
                                 separators=(",", ":")))
    return {"opened": opened, "sealed": sealed}


def convert(req):
    ephs = [bytes.fromhex(h) for h in req["ephs"]]
    return {"sodium": [sodium(e) for e in ephs], "exact": [exact(e) for e in ephs]}


def main():
    req = json.load(sys.stdin)
    out = {"agent": agent, "convert": convert}[req["op"]](req)
    sys.stdout.write(json.dumps(out))


if __name__ == "__main__":
    main()
