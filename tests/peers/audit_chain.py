"""The other end of the device audit chain, for cross-checks.

  python3 audit_chain.py recompute   stdin: a JSON array of rows; stdout: a JSON array of their recomputed hashes
  python3 audit_chain.py verify      stdin: an audit log, one row a line; stdout: a JSON object: "rows" (the number of
                                     lines), "torn" (lines that are not a whole row), "bad_hash" (rows whose hash does not
                                     recompute), "starts" (rows that begin a chain), "breaks" (rows that do not follow the
                                     row before them), each a list of 0-based line numbers, and "head" (the last hash)
  python3 audit_chain.py write       stdout: a JSON array of row texts written the way another writer may write them
                                     (spaces, any key order, \\u escapes, "\\/", a repeated key), each hashed over
                                     the canonical detail and chained to the one before
"""
import hashlib
import json
import sys


def canonical(detail):
    return json.dumps(detail, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def row_hash(prev_hash, at, actor, action, subject, detail):
    text = "\n".join([prev_hash, str(at), actor, action, subject, canonical(detail)])
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def recompute():
    rows = json.load(sys.stdin)
    json.dump([row_hash(r["prev_hash"], r["at"], r["actor"], r["action"], r["subject"], r["detail"]) for r in rows],
              sys.stdout)


def verify():
    text = sys.stdin.read()
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    else:
        lines[-1] += "\0"  # a last line without its line feed is torn
    out = {"rows": len(lines), "torn": [], "bad_hash": [], "starts": [], "breaks": [], "head": ""}
    members = ("at", "actor", "action", "subject", "detail", "prev_hash", "hash")
    for i, line in enumerate(lines):
        try:
            row = json.loads(line)
            if not isinstance(row, dict) or any(m not in row for m in members):
                raise ValueError("not a row")
        except ValueError:
            out["torn"].append(i)
            out["head"] = ""
            continue
        if row_hash(row["prev_hash"], row["at"], row["actor"], row["action"], row["subject"], row["detail"]) != row["hash"]:
            out["bad_hash"].append(i)
        if row["prev_hash"] == "":
            out["starts"].append(i)
        elif row["prev_hash"] != out["head"]:
            out["breaks"].append(i)
        out["head"] = row["hash"]
    json.dump(out, sys.stdout)


def write():
    details = [
        # Keys in descending order, written with \u escapes for everything outside ASCII.
        ({"z": [1, {"y": "\u00e9", "b": None}], "m": "caf\u00e9", "a": -9223372036854775808}, {"ensure_ascii": True}),
        # Slashes escaped as "\/" and a key given twice (the later value counts).
        ({"path": "/data/a.txt", "k": "new", "size": 18446744073709551615}, {"slash": True, "repeat": ("k", "old")}),
        # Emoji, a line separator and control characters, spread over lines.
        ({"text": "\U0001F600\u2028\x01\x7f", "ok": True, "none": False}, {"indent": 2}),
        # Integers beyond the 64-bit ranges, in plain decimal.
        ({"n": 18446744073709551616, "m": -9223372036854775809, "big": [10 ** 40]}, {}),
        # And the row after them.
        ({"k": "after"}, {}),
    ]
    out = []
    prev = ""
    for i, (detail, style) in enumerate(details):
        at = 1700000000 + i
        actor, action, subject = "server", "device.request", "/data ? report"
        h = row_hash(prev, at, actor, action, subject, detail)
        row = {"hash": h, "detail": detail, "subject": subject, "action": action, "actor": actor, "at": at,
               "prev_hash": prev, "note": "other members are ignored"}
        text = json.dumps(row, separators=(", ", ": "), ensure_ascii=style.get("ensure_ascii", False),
                          indent=style.get("indent"))
        if style.get("slash"):
            text = text.replace("/", "\\/")
        if "repeat" in style:
            key, old = style["repeat"]
            text = text.replace('"detail": {', '"detail": {"%s": %s, ' % (key, json.dumps(old)), 1)
        out.append(text)
        prev = h
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    {"recompute": recompute, "verify": verify, "write": write}[sys.argv[1]]()
