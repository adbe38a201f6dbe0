#!/usr/bin/env python3
"""The SIP road's own helpers (bench/road_sip.sh); each runs inside the namespaces that script creates.

  floor --registrar HOST:PORT --bind HOST:PORT --user EXT --password PW [--ready FILE]
        the floor in our server's place: a bare SIP extension that registers at the registrar (digest), and
        for each new INVITE it gets from there sends one UDP broadcast (255.255.255.255:2727, 200 octets) and
        only then replies 100 Trying; a CANCEL gets 200 and the INVITE 487, as our server does. Retransmitted
        INVITEs get 100 again and no second datagram. Ends on SIGTERM.
  call  --registrar HOST:PORT --bind HOST:PORT --fifo FIFO --count N --to EXT [--to EXT ...] [--gap-ms 5]
        the caller: N rounds, each ringing every --to extension in turn, one call at a time. A call is one
        INVITE (caller 0301<i, six digits>), stamped with CLOCK_REALTIME just before it is sent; then it waits
        (1 s at most) for the datagram it causes to be reported on FIFO (road_tools.py recv), then cancels the
        call (CANCEL, waits for the 487, ACK) and pauses. Prints per extension the median, 90th, 95th, 99th
        percentile and maximum of INVITE sent -> datagram at the client's socket in µs, and the lengths of
        the datagrams seen (to tell our server's from the floor's). --log FILE: one line per call.
  tap   --iface IFACE --out FILE [--ready FILE]
        stamps the first copy of each INVITE arriving on the interface with its kernel receive time
        ("<ns> <Call-ID>"); for a breakdown by hand only, as it wakes for every packet on the interface.
  split --log FILE --tap FILE --to EXT [--to EXT ...]
        from the caller's log and the tap's lines: per extension, INVITE sent -> INVITE at the server host
        (the registrar's part) and INVITE at the server host -> datagram at the client's socket.
"""
import argparse
import hashlib
import os
import select
import signal
import socket
import struct
import sys
import time


# Linux's value; Python's socket module does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def parse(data):
    """(first line, [(name, value)], whole text) of a SIP message; header names in lower case."""
    text = data.decode("utf-8", "replace")
    head = text.split("\r\n\r\n", 1)[0]
    lines = head.split("\r\n")
    headers = []
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.append((name.strip().lower(), value.strip()))
    return lines[0], headers


def header(headers, name):
    for n, v in headers:
        if n == name:
            return v
    return None


def reply(request_headers, code, reason, to_tag=None, extra=""):
    out = [f"SIP/2.0 {code} {reason}"]
    for n, v in request_headers:
        if n in ("via", "v"):
            out.append(f"Via: {v}")
    to = header(request_headers, "to")
    if to_tag and ";tag=" not in to:
        to += f";tag={to_tag}"
    out += [f"From: {header(request_headers, 'from')}", f"To: {to}",
            f"Call-ID: {header(request_headers, 'call-id')}", f"CSeq: {header(request_headers, 'cseq')}"]
    if extra:
        out.append(extra)
    out.append("Content-Length: 0")
    return ("\r\n".join(out) + "\r\n\r\n").encode()


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def digest(challenge, user, password, method, uri):
    fields = {}
    for part in challenge.split(" ", 1)[1].split(","):
        if "=" in part:
            k, v = part.split("=", 1)
            fields[k.strip().lower()] = v.strip().strip('"')
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5(f"{user}:{fields['realm']}:{password}")
    ha2 = md5(f"{method}:{uri}")
    answer = f'Digest username="{user}", realm="{fields["realm"]}", nonce="{fields["nonce"]}", uri="{uri}"'
    if "auth" in fields.get("qop", "").split(","):
        cnonce = os.urandom(8).hex()
        response = md5(f"{ha1}:{fields['nonce']}:00000001:{cnonce}:auth:{ha2}")
        answer += f', qop=auth, nc=00000001, cnonce="{cnonce}"'
    else:
        response = md5(f"{ha1}:{fields['nonce']}:{ha2}")
    answer += f', response="{response}", algorithm=MD5'
    if "opaque" in fields:
        answer += f', opaque="{fields["opaque"]}"'
    return answer


def register(s, registrar, me, user, password):
    host = registrar[0]
    uri = f"sip:{host}"
    call_id = f"{os.urandom(6).hex()}@floor"
    authorization = ""
    for cseq in (1, 2):
        s.sendto((f"REGISTER {uri} SIP/2.0\r\n"
                  f"Via: SIP/2.0/UDP {me[0]}:{me[1]};branch=z9hG4bK{os.urandom(6).hex()};rport\r\n"
                  f"From: <sip:{user}@{host}>;tag=f{cseq}\r\nTo: <sip:{user}@{host}>\r\n"
                  f"Call-ID: {call_id}\r\nCSeq: {cseq} REGISTER\r\n"
                  f"Contact: <sip:{user}@{me[0]}:{me[1]}>\r\nExpires: 600\r\nMax-Forwards: 70\r\n"
                  f"{authorization}Content-Length: 0\r\n\r\n").encode(), registrar)
        deadline = time.monotonic() + 5
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            first, headers = parse(s.recvfrom(65536)[0])
            if not first.startswith("SIP/2.0 1"):
                break
        code = int(first.split()[1])
        if code == 200:
            return
        challenge = header(headers, "www-authenticate")
        if code != 401 or not challenge:
            sys.exit(f"floor: registration refused: {first}")
        authorization = f"Authorization: {digest(challenge, user, password, 'REGISTER', uri)}\r\n"
    sys.exit("floor: registration refused twice")


def floor(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    registrar, me = address(args.registrar), address(args.bind)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(me)
    register(s, registrar, me, args.user, args.password)
    s.settimeout(None)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    payload = b"x" * 200
    if args.ready:
        open(args.ready, "w").close()
    calls = {}  # Call-ID -> the INVITE's headers
    while True:
        data, peer = s.recvfrom(65536)
        first, headers = parse(data)
        method = first.split(" ", 1)[0]
        call_id = header(headers, "call-id")
        if method == "INVITE":
            if call_id not in calls:
                udp.sendto(payload, ("255.255.255.255", 2727))
                calls[call_id] = headers
                if len(calls) > 1000:
                    calls.pop(next(iter(calls)))
            s.sendto(reply(headers, 100, "Trying"), peer)
        elif method == "CANCEL":
            s.sendto(reply(headers, 200, "OK"), peer)
            invite = calls.get(call_id)
            if invite:
                s.sendto(reply(invite, 487, "Request Terminated", to_tag="floor"), peer)
        elif method == "OPTIONS":
            s.sendto(reply(headers, 200, "OK"), peer)


def percentile(values, p):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, round(p / 100.0 * (len(values) - 1))))]


def call(args):
    registrar, me = address(args.registrar), address(args.bind)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(me)
    fifo = os.open(args.fifo, os.O_RDONLY | os.O_NONBLOCK)
    host = registrar[0]
    latencies = {to: [] for to in args.to}
    lengths = {to: set() for to in args.to}
    lost = {to: 0 for to in args.to}
    unfinished = 0
    log = open(args.log, "w", buffering=1) if args.log else None
    for i in range(args.count):
        for to in args.to:
            while select.select([fifo], [], [], 0)[0]:  # anything late from an earlier call
                if not os.read(fifo, 65536):
                    break
            call_id = f"{os.urandom(8).hex()}@caller"
            branch = f"z9hG4bK{os.urandom(8).hex()}"
            caller = f"0301{i:06d}"
            common = (f"Via: SIP/2.0/UDP {me[0]}:{me[1]};branch={branch};rport\r\n"
                      f"From: <sip:{caller}@{host}>;tag=c{i}\r\n")
            rest = f"Call-ID: {call_id}\r\nMax-Forwards: 70\r\n"
            invite = (f"INVITE sip:{to}@{host}:{registrar[1]} SIP/2.0\r\n{common}To: <sip:{to}@{host}>\r\n{rest}"
                      f"CSeq: 1 INVITE\r\nContact: <sip:{caller}@{me[0]}:{me[1]}>\r\nContent-Length: 0\r\n\r\n")
            t0 = time.clock_gettime_ns(time.CLOCK_REALTIME)
            s.sendto(invite.encode(), registrar)
            pending = b""
            arrival = None
            deadline = time.monotonic() + 1.0
            while arrival is None and time.monotonic() < deadline:
                if select.select([fifo], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    pending += os.read(fifo, 65536)
                    if b"\n" in pending:
                        stamp, length = pending.split(b"\n", 1)[0].split()[:2]
                        arrival = int(stamp)
                        lengths[to].add(int(length))
            if log:
                log.write(f"{call_id} {to} {t0} {arrival or 0}\n")
            if arrival is None:
                lost[to] += 1
            else:
                latencies[to].append((arrival - t0) / 1000.0)
            s.sendto((f"CANCEL sip:{to}@{host}:{registrar[1]} SIP/2.0\r\n{common}To: <sip:{to}@{host}>\r\n{rest}"
                      f"CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n").encode(), registrar)
            deadline = time.monotonic() + 2.0
            done = False
            while not done and time.monotonic() < deadline:
                if not select.select([s], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    continue
                first, headers = parse(s.recvfrom(65536)[0])
                if first.startswith("SIP/2.0 ") and (header(headers, "cseq") or "").endswith("INVITE") and \
                        int(first.split()[1]) >= 200 and header(headers, "call-id") == call_id:
                    s.sendto((f"ACK sip:{to}@{host}:{registrar[1]} SIP/2.0\r\n{common}"
                              f"To: {header(headers, 'to')}\r\n{rest}CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n")
                             .encode(), registrar)
                    done = True
            unfinished += not done
            time.sleep(args.gap_ms / 1000.0)
    for to, label in zip(args.to, args.label or args.to):
        v = sorted(latencies[to])
        print(f"{label}: calls={args.count} received={len(v)} lost={lost[to]} "
              f"median_us={percentile(v, 50):.0f} p90_us={percentile(v, 90):.0f} p95_us={percentile(v, 95):.0f} "
              f"p99_us={percentile(v, 99):.0f} max_us={v[-1] if v else float('nan'):.0f} "
              f"lengths={','.join(str(n) for n in sorted(lengths[to]))}")
    if unfinished:
        print(f"calls without a final answer to their CANCEL: {unfinished}")


def tap(args):
    """Stamps (kernel receive time) the first copy of each INVITE that arrives on the interface: one line
    "<ns> <Call-ID>" per call. Only for a breakdown by hand: it wakes for every packet on the interface."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.bind((args.iface, 0x0800))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    if args.ready:
        open(args.ready, "w").close()
    out = open(args.out, "w", buffering=1)
    seen = set()
    while True:
        data, ancillary, _flags, where = s.recvmsg(65536, socket.CMSG_SPACE(16))
        if where[2] == socket.PACKET_OUTGOING or len(data) < 28 or data[9] != 17:
            continue
        payload = data[(data[0] & 15) * 4 + 8:]
        if not payload.startswith(b"INVITE "):
            continue
        _first, headers = parse(payload)
        call_id = header(headers, "call-id") or header(headers, "i")
        if call_id in seen:
            continue
        seen.add(call_id)
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                out.write(f"{seconds * 1_000_000_000 + nanoseconds} {call_id}\n")


def split(args):
    """INVITE sent -> INVITE at the server host (through the registrar) and INVITE at the server host ->
    datagram at the client's socket, per extension, from the caller's --log and the tap's lines."""
    at_host = {}
    for line in open(args.tap):
        t, call_id = line.split()
        at_host[call_id] = int(t)
    for to, label in zip(args.to, args.label or args.to):
        registrar, server = [], []
        for line in open(args.log):
            call_id, ext, sent, arrival = line.split()
            if ext != to or call_id not in at_host or arrival == "0":
                continue
            registrar.append((at_host[call_id] - int(sent)) / 1000.0)
            server.append((int(arrival) - at_host[call_id]) / 1000.0)
        for part, values in (("INVITE sent -> at the server host", registrar),
                             ("INVITE at the server host -> socket", server)):
            v = sorted(values)
            print(f"{label}, {part}: calls={len(v)} median_us={percentile(v, 50):.0f} "
                  f"p90_us={percentile(v, 90):.0f} p95_us={percentile(v, 95):.0f} p99_us={percentile(v, 99):.0f}")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("floor")
    f.add_argument("--registrar", required=True)
    f.add_argument("--bind", required=True)
    f.add_argument("--user", required=True)
    f.add_argument("--password", required=True)
    f.add_argument("--ready")
    c = sub.add_parser("call")
    c.add_argument("--registrar", required=True)
    c.add_argument("--bind", required=True)
    c.add_argument("--fifo", required=True)
    c.add_argument("--count", type=int, required=True)
    c.add_argument("--to", action="append", required=True)
    c.add_argument("--label", action="append", default=[])
    c.add_argument("--gap-ms", type=float, default=5)
    c.add_argument("--log", help="one line per call: <Call-ID> <extension> <sent ns> <arrival ns or 0>")
    t = sub.add_parser("tap")
    t.add_argument("--iface", required=True)
    t.add_argument("--out", required=True)
    t.add_argument("--ready")
    b = sub.add_parser("split")
    b.add_argument("--log", required=True)
    b.add_argument("--tap", required=True)
    b.add_argument("--to", action="append", required=True)
    b.add_argument("--label", action="append", default=[])
    a = p.parse_args()
    {"floor": floor, "call": call, "tap": tap, "split": split}[a.cmd](a)


if __name__ == "__main__":
    main()
