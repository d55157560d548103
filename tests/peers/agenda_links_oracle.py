#!/usr/bin/env python3
"""Prints random texts built from the agenda link's pieces with the first three distinct links re.finditer finds.

Usage: agenda_links_oracle.py SEED COUNT. Each line is JSON: {"text": ..., "links": [[view, date or null], ...]}.
"""
import json
import random
import re
import sys

PATTERN = re.compile(r"zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?")
SCHEMES = ["zizizirirav://agenda/"] * 6 + ["ZIZIZIRIRAV://agenda/", "zizizirirav://Agenda/", "zizizirirav://"]
VIEWS = ["today", "week", "month", "upcoming", "weekly", "range", "Week", ""]
DIGITS = "0123456789" * 4 + "\u0663\u0967\uff13\U0001d7d8"
FILLER = ["x", "s", " ", "\n", "\u00e9", "\u00b7", "?", "/", "-", "12", "\u0663"]


def digits(rng, n):
    return "".join(rng.choice(DIGITS) for _ in range(max(0, n + rng.choice([0, 0, 0, 0, -1, 1]))))


def candidate(rng):
    link = rng.choice(SCHEMES) + rng.choice(VIEWS)
    if rng.random() < 0.6:
        link += rng.choice(["/", "/", "/", "-"]) + digits(rng, 4) + rng.choice(["-", "-", "-", "/"]) + digits(rng, 2)
        link += "-" + digits(rng, 2)
    return link


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        parts = [candidate(rng) if rng.random() < 0.4 else rng.choice(FILLER) for _ in range(rng.randint(0, 14))]
        text = "".join(parts)
        links = []
        for m in PATTERN.finditer(text):
            link = [m.group(1), m.group(2)]
            if link not in links:
                links.append(link)
            if len(links) == 3:
                break
        print(json.dumps({"text": text, "links": links}, ensure_ascii=False))


main()
