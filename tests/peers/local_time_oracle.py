#!/usr/bin/env python3
"""Prints random instants with their local clock time and day heading, computed by datetime under a fixed offset.

Usage: local_time_oracle.py SEED COUNT. Each line: at_ms offset_min now_ms HH:MM heading (the heading may hold
blanks). Instants lie in years 1 to 9999 in every zone used; "now" is near the instant or anywhere.
"""
import datetime
import random
import sys

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
DAYS = ["MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"]
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
LOW = int((datetime.datetime(1, 1, 2, tzinfo=datetime.timezone.utc) - EPOCH).total_seconds()) * 1000
HIGH = int((datetime.datetime(9999, 12, 30, tzinfo=datetime.timezone.utc) - EPOCH).total_seconds()) * 1000
DAY_MS = 86_400_000


def local(ms, offset):
    zone = datetime.timezone(datetime.timedelta(minutes=offset))
    return (EPOCH + datetime.timedelta(milliseconds=ms)).astimezone(zone)


def heading(at, now):
    if at.date() == now.date():
        return "TODAY"
    if at.date() == now.date() - datetime.timedelta(days=1):
        return "YESTERDAY"
    if at.year == now.year:
        return f"{DAYS[at.weekday()]} {at.day} {MONTHS[at.month - 1]}"
    return f"{at.day} {MONTHS[at.month - 1]} {at.year}"


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        at_ms = rng.randint(LOW, HIGH)
        offset = rng.randint(-1439, 1439)
        pick = rng.random()
        if pick < 0.4:
            now_ms = at_ms + rng.randint(-3 * DAY_MS, 3 * DAY_MS)
        elif pick < 0.6:
            now_ms = at_ms + rng.randint(-400 * DAY_MS, 400 * DAY_MS)
        else:
            now_ms = rng.randint(LOW, HIGH)
        now_ms = min(max(now_ms, LOW), HIGH)
        at, now = local(at_ms, offset), local(now_ms, offset)
        print(at_ms, offset, now_ms, f"{at.hour:02d}:{at.minute:02d}", heading(at, now))


main()
