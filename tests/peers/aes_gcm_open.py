#!/usr/bin/env python3
"""Opens a sealed voice payload with an independent AES-256-GCM: the key, the first 12 bytes as nonce, no
associated data. Reads {"payload": base64, "key": base64} on stdin, writes the audio in base64 on stdout."""
import base64
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

request = json.load(sys.stdin)
payload = base64.b64decode(request["payload"])
audio = AESGCM(base64.b64decode(request["key"])).decrypt(payload[:12], payload[12:], None)
sys.stdout.write(base64.b64encode(audio).decode())
