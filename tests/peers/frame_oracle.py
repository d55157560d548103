#!/usr/bin/env python3
"""Random state frames with their canonical text, by Python's own JSON writer.

Prints two lines per frame: the frame as the server might send it (members in random order, ASCII-escaped or not)
and json.dumps of the same frame with "ts" 0, sorted keys, compact separators and ensure_ascii=False.
Usage: frame_oracle.py SEED COUNT
"""
import json
import random
import sys

POOL = (list("abcxyzABC019 /\"\\:{}[],") + [chr(c) for c in range(0x20)] +
        ["\x7f", "\u00e9", "\u00ff", "\u2028", "\u4e2d", "\U0001F600", "\U0001F44D", "\ufeff", "\u0080"])


def text(r, most=12):
    return "".join(r.choice(POOL) for _ in range(r.randint(0, most)))


def i64(r):
    return r.choice([0, -1, 1, 2**63 - 1, -2**63, r.randint(-2**63, 2**63 - 1), r.randint(-1000, 1000)])


def some(r, make):
    return make() if r.random() < 0.5 else None


def entry(r):
    e = {"name": text(r), "created": text(r), "harness": r.choice(["CL", "OC", "SH", text(r)]),
         "isCorrl": r.random() < 0.5, "rateLimited": r.random() < 0.5}
    for k, make in (("attachCmd", lambda: text(r)), ("origin", lambda: text(r)), ("loginUrl", lambda: text(r)),
                    ("generation", lambda: i64(r))):
        v = some(r, make)
        if v is not None:
            e[k] = v
    return e


def task(r):
    t = {"task_id": text(r), "task_system": text(r), "session_name": text(r)}
    if r.random() < 0.5:
        t["created_at"] = text(r)
    return t


def question(r):
    options = [{"label": text(r), "description": text(r), "image_url": text(r)} for _ in range(r.randint(0, 3))]
    items = [{"question": text(r), "header": text(r), "options": options, "multiSelect": r.random() < 0.5}
             for _ in range(r.randint(0, 3))]
    return {"id": text(r), "tool": text(r), "kind": r.choice(["question", "plan"]),
            "input": {"questions": items, "plan": text(r, 40)}, "created_ms": i64(r)}


def mapping(r, make):
    return {text(r, 4): make() for _ in range(r.randint(0, 4))}


def frame(r):
    return {"type": r.choice(["state", text(r)]), "ts": i64(r),
            "sessions": [entry(r) for _ in range(r.randint(0, 4))],
            "labels": mapping(r, lambda: text(r)), "activity": mapping(r, lambda: text(r)),
            "lastSent": mapping(r, lambda: i64(r)), "focus": some(r, lambda: text(r)),
            "models": mapping(r, lambda: text(r)), "defaultModel": some(r, lambda: text(r)),
            "task_sessions": [task(r) for _ in range(r.randint(0, 3))],
            "questions": mapping(r, lambda: question(r))}


def shuffled(r, v):
    if isinstance(v, dict):
        items = list(v.items())
        r.shuffle(items)
        return {k: shuffled(r, x) for k, x in items}
    if isinstance(v, list):
        return [shuffled(r, x) for x in v]
    return v


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    out = sys.stdout
    for _ in range(count):
        f = frame(r)
        out.write(json.dumps(shuffled(r, f), ensure_ascii=r.random() < 0.5) + "\n")
        f["ts"] = 0
        out.write(json.dumps(f, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8", newline="\n")
    main()
