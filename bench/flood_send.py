#!/usr/bin/env python3
"""Sender of the client flood benchmark (bench/road_flood.sh); runs on the server host of that script's
private namespaces and broadcasts to 255.255.255.255:2727 there.

  flood_send.py --log CLIENT_LOG --pid CLIENT_PID --label TEXT
                (--records FILE [--index I] | --random N --seed S [--mutated FILE]) [--count-invalid]

Datagrams go out paced by the client itself: the client handles one datagram at a time and logs each one
("! ANRUF ! ANRUF ! ANRUF !" for an accepted one, "Token war fehlerhaft." for a refused one with debug on),
so the sender keeps only as many datagrams unhandled as surely fit into the client's socket receive buffer
(--budget bytes, counting each datagram twice for the IP fragments it arrives in). When the client's log has
not grown for --stall seconds, the unhandled ones are given up for lost and sending goes on. The client's
VmRSS is sampled before the first datagram, every 1,000 datagrams and at the end.

Random datagrams: half random bytes, a quarter random decimal digits (they decode into some text), a quarter
real datagrams broken by flood_datagrams (--mutated); lengths 0 to 65,507 bytes, evenly spread.

Prints one line "<label>: sent=.. handled=.. lost=.. extra=.. accepted=.. refused=.. seconds=.. rss_kb=a,b,c"
where extra counts log lines beyond one per datagram (a name that could fake a log line would show there).
"""
import argparse
import collections
import os
import random
import re
import socket
import struct
import sys
import time

MAX_PAYLOAD = 65507
ACCEPTED = re.compile(rb"^\[[0-9. :]+\] ! ANRUF ! ANRUF ! ANRUF !$", re.M)
REFUSED = re.compile(rb"^\[[0-9. :]+\] Token war fehlerhaft\.$", re.M)


class LogCounter:
    """Counts the client's handling lines in its growing standard error file, complete lines only."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.rest = b""
        self.accepted = 0
        self.refused = 0
        self.size = 0

    def poll(self):
        chunk = self.file.read()
        if chunk:
            self.size += len(chunk)
            data = self.rest + chunk
            cut = data.rfind(b"\n") + 1
            whole, self.rest = data[:cut], data[cut:]
            self.accepted += len(ACCEPTED.findall(whole))
            self.refused += len(REFUSED.findall(whole))
        return bool(chunk)


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 0
    while at < len(data):
        (n,) = struct.unpack(">I", data[at : at + 4])
        out.append(data[at + 4 : at + 4 + n])
        at += 4 + n
    return out


def random_datagrams(count, seed, mutated):
    rnd = random.Random(seed)
    digits = b"0123456789"
    for i in range(count):
        kind = i % 4
        if kind == 3 and mutated:
            yield mutated[rnd.randrange(len(mutated))]
            continue
        n = rnd.randint(0, MAX_PAYLOAD)
        if kind == 2:
            yield bytes(digits[b % 10] for b in rnd.randbytes(n))
        else:
            yield rnd.randbytes(n)


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--label", required=True)
    p.add_argument("--records")
    p.add_argument("--index", type=int, help="send only this record of --records")
    p.add_argument("--random", type=int)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--mutated")
    p.add_argument("--count-invalid", action="store_true", help="refused datagrams count as handled too")
    p.add_argument("--budget", type=int, default=106496)
    p.add_argument("--stall", type=float, default=3.0)
    p.add_argument("--port", type=int, default=2727)
    a = p.parse_args()

    if a.records:
        datagrams = records(a.records)
        if a.index is not None:
            datagrams = datagrams[a.index : a.index + 1]
        total = len(datagrams)
    else:
        total = a.random
        datagrams = random_datagrams(a.random, a.seed, records(a.mutated) if a.mutated else [])

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    log = LogCounter(a.log)
    log.poll()
    base_accepted, base_refused = log.accepted, log.refused

    def handled():
        n = log.accepted - base_accepted
        return n + (log.refused - base_refused if a.count_invalid else 0)

    pending = collections.deque()  # estimated receive-buffer cost of each sent, not yet handled datagram
    pending_cost = 0
    done_seen = 0
    sent = 0
    given_up = 0
    rss = [rss_kb(a.pid)]
    start = time.monotonic()
    last_growth = start

    def settle():
        nonlocal pending_cost, done_seen, last_growth
        if log.poll():
            last_growth = time.monotonic()
        h = handled()
        while done_seen < h and pending:
            pending_cost -= pending.popleft()
            done_seen += 1
        done_seen = max(done_seen, h)

    for bytes_ in datagrams:
        cost = 2 * len(bytes_) + 2048
        while pending and pending_cost + cost > a.budget:
            settle()
            if not pending or pending_cost + cost <= a.budget:
                break
            if time.monotonic() - last_growth > a.stall:
                given_up += len(pending)  # the client has stopped logging: these are not coming
                done_seen += len(pending)
                pending.clear()
                pending_cost = 0
                break
            time.sleep(0.0002)
        udp.sendto(bytes_, ("255.255.255.255", a.port))
        sent += 1
        pending.append(cost)
        pending_cost += cost
        if sent % 1000 == 0:
            value = rss_kb(a.pid)
            if value is None:
                print(f"{a.label}: the client (pid {a.pid}) is gone after {sent} datagrams", file=sys.stderr)
                break
            rss.append(value)

    # The last ones: until all are handled or the log stands still.
    last_growth = time.monotonic()
    while handled() < sent and time.monotonic() - last_growth < a.stall:
        settle()
        time.sleep(0.005)
    settle()
    seconds = time.monotonic() - start
    h = handled()
    end_rss = rss_kb(a.pid)
    alive = end_rss is not None
    if alive:
        rss.append(end_rss)
    print(
        f"{a.label}: sent={sent} of={total} handled={min(h, sent)} lost={max(0, sent - h)} extra={max(0, h - sent)} "
        f"accepted={log.accepted - base_accepted} refused={log.refused - base_refused} given_up={given_up} "
        f"seconds={seconds:.1f} alive={int(alive)} rss_kb={','.join(str(v) for v in rss)}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
