#!/usr/bin/env python3
"""Small helpers of the road benchmarks (bench/road_*.sh); each runs inside the namespaces those scripts create.

  recv  --out FILE [--fifo FIFO] [--port 2727] [--ready FILE]
        receives UDP datagrams on the port and writes one line "<CLOCK_REALTIME ns> <length>" per datagram
        to FILE (and to FIFO when given), until it is ended with SIGTERM. The time is the kernel's receive
        stamp of the datagram (SO_TIMESTAMPNS): when it arrived at the socket, not when this program woke.
  relay --listen PORT
        the floor: a bare TCP server on 127.0.0.1:PORT; for each line it gets it sends one UDP broadcast
        (255.255.255.255:2727, out of the namespace's default route) and answers "ok".
  book  --out FILE --entries N [--reverse]
        writes a phone book of N entries "49","30","1<k, six digits>","Anrufer Nummer <i>" for the i-th line,
        k = i, or k = N - 1 - i with --reverse (then the callers 0301000000, 0301000001, ... sit at its end).
  stamp --out FILE [--pid-file FILE] -- COMMAND...
        runs COMMAND with its standard output and error on one pipe and writes each line it prints to FILE
        prefixed with CLOCK_REALTIME ns at arrival; the first line, "<ns> <start>", is taken just before the
        command is started. SIGTERM is passed on to the command. Watching this way costs the measured program
        nothing, unlike polling for its output.
  span  --trace FILE --arrivals FILE --skip N --count N --label TEXT [--sent connect_ind|ring] [--sent-skip N]
        pairs the line simulator's CONNECT_IND lines (serve --trace-times: "... t_ns=<ns>") in order with the
        arrivals after the first N lines of the arrivals file, and prints the percentiles of arrival minus
        CONNECT_IND, i.e. from the box sending the indication to the datagram at the client's socket.
        --sent ring pairs the call monitor's RING lines ("* callmonitor > ...;RING;...") instead, written to
        the router's clients just after they are stamped; --sent-skip leaves out the first N of those lines.
  drive --control PORT --fifo FIFO --count N --template TEXT [--gap-ms 5]
        sends N commands (TEXT with {i} replaced by the call's index) on one TCP connection, taking
        CLOCK_REALTIME just before each write, and waits (at most 1 s) for the datagram it causes to be
        reported on FIFO; prints the latencies' median, 90th and 99th percentile and the lost count.
"""
import argparse
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

# Linux's value; Python's socket module does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def recv(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", args.port))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    if args.ready:
        open(args.ready, "w").close()
    out = open(args.out, "a", buffering=1)
    fifo = os.open(args.fifo, os.O_RDWR) if args.fifo else None
    stamp_size = struct.calcsize("qq")
    while True:
        data, ancillary, _flags, _address = s.recvmsg(65536, socket.CMSG_SPACE(stamp_size))
        t = time.clock_gettime_ns(time.CLOCK_REALTIME)
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= stamp_size:
                seconds, nanoseconds = struct.unpack("qq", value[:stamp_size])
                t = seconds * 1_000_000_000 + nanoseconds
        line = f"{t} {len(data)}\n"
        out.write(line)
        if fifo is not None:
            os.write(fifo, line.encode())


def relay(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.listen))
    srv.listen(1)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    payload = b"x" * 200
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = conn.makefile("rb")
        for _line in f:
            udp.sendto(payload, ("255.255.255.255", 2727))
            conn.sendall(b"ok\n")
        conn.close()


def book(args):
    with open(args.out, "wb") as f:
        for i in range(args.entries):
            k = args.entries - 1 - i if args.reverse else i
            f.write(b'"49","30","1%06d","Anrufer Nummer %d"\r\n' % (k, i))


def stamp(args):
    out = open(args.out, "ab", buffering=0)
    t0 = time.clock_gettime_ns(time.CLOCK_REALTIME)
    child = subprocess.Popen(args.command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    if args.pid_file:
        with open(args.pid_file, "w") as f:
            f.write(f"{child.pid}\n")
    out.write(b"%d <start>\n" % t0)
    for line in child.stdout:
        out.write(b"%d %s" % (time.clock_gettime_ns(time.CLOCK_REALTIME), line))
    sys.exit(child.wait())


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def print_figures(label, values_us, lost, calls):
    values_us.sort()
    print(f"{label}: calls={calls} received={len(values_us)} lost={lost} "
          f"median_us={percentile(values_us, 50):.0f} p90_us={percentile(values_us, 90):.0f} "
          f"p99_us={percentile(values_us, 99):.0f} max_us={values_us[-1] if values_us else float('nan'):.0f}")


def span(args):
    if args.sent == "ring":
        def is_sent(line):
            return line.startswith("* callmonitor > ") and ";RING;" in line
    else:
        def is_sent(line):
            return line.startswith("> ") and " CONNECT_IND " in line
    sent = []
    for line in open(args.trace, errors="replace"):
        if is_sent(line) and " t_ns=" in line:
            sent.append(int(line.rsplit(" t_ns=", 1)[1]))
    sent = sent[args.sent_skip:]
    arrived = [int(l.split()[0]) for l in open(args.arrivals).read().splitlines()[args.skip:]]
    what = "RING lines" if args.sent == "ring" else "CONNECT_IND"
    if len(sent) != args.count or len(arrived) != args.count:
        print(f"{args.label}: cannot pair {len(sent)} {what} with {len(arrived)} datagrams of {args.count} calls")
        return
    print_figures(args.label, [(a - c) / 1000.0 for c, a in zip(sent, arrived)], 0, args.count)


def drive(args):
    deadline = time.monotonic() + 5
    while True:  # the relay may still be starting
        try:
            conn = socket.create_connection(("127.0.0.1", args.control), timeout=5)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    replies = conn.makefile("rb")
    fifo = os.open(args.fifo, os.O_RDONLY | os.O_NONBLOCK)
    pending = b""
    latencies = []
    lost = 0
    in_a_row = 0
    for i in range(args.count):
        # Drop anything left over from an earlier (late) datagram.
        while select.select([fifo], [], [], 0)[0]:
            if not os.read(fifo, 65536):
                break
        pending = b""
        command = (args.template.replace("{i}", f"{i:06d}") + "\n").encode()
        t0 = time.clock_gettime_ns(time.CLOCK_REALTIME)
        conn.sendall(command)
        arrival = None
        deadline = time.monotonic() + 1.0
        while arrival is None and time.monotonic() < deadline:
            if select.select([fifo], [], [], max(0.0, deadline - time.monotonic()))[0]:
                pending += os.read(fifo, 65536)
                if b"\n" in pending:
                    arrival = int(pending.split(b"\n", 1)[0].split()[0])
        reply = replies.readline()
        if not reply.startswith(b"ok"):
            print(f"command {i} refused: {reply!r}", file=sys.stderr)
        if arrival is None:
            lost += 1
            in_a_row += 1
            if in_a_row == 20:
                print(f"{args.label}: 20 calls in a row without a datagram; giving up", file=sys.stderr)
                break
        else:
            in_a_row = 0
            latencies.append((arrival - t0) / 1000.0)
        time.sleep(args.gap_ms / 1000.0)
    print_figures(args.label, latencies, lost, args.count)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("recv")
    r.add_argument("--out", required=True)
    r.add_argument("--fifo")
    r.add_argument("--port", type=int, default=2727)
    r.add_argument("--ready", help="file created once the socket is bound")
    l = sub.add_parser("relay")
    l.add_argument("--listen", type=int, required=True)
    d = sub.add_parser("drive")
    d.add_argument("--control", type=int, required=True)
    d.add_argument("--fifo", required=True)
    d.add_argument("--count", type=int, required=True)
    d.add_argument("--template", required=True)
    d.add_argument("--gap-ms", type=float, default=5)
    d.add_argument("--label", default="latency")
    n = sub.add_parser("span")
    n.add_argument("--trace", required=True)
    n.add_argument("--arrivals", required=True)
    n.add_argument("--skip", type=int, required=True)
    n.add_argument("--count", type=int, required=True)
    n.add_argument("--label", required=True)
    n.add_argument("--sent", choices=("connect_ind", "ring"), default="connect_ind",
                   help="which trace lines stamp the sending: CONNECT_IND to the application, or the RING line")
    n.add_argument("--sent-skip", type=int, default=0, help="leave out the first N of those trace lines")
    b = sub.add_parser("book")
    b.add_argument("--out", required=True)
    b.add_argument("--entries", type=int, required=True)
    b.add_argument("--reverse", action="store_true")
    t = sub.add_parser("stamp")
    t.add_argument("--out", required=True)
    t.add_argument("--pid-file")
    t.add_argument("command", nargs="+")
    a = p.parse_args()
    {"recv": recv, "relay": relay, "drive": drive, "span": span, "book": book, "stamp": stamp}[a.cmd](a)


if __name__ == "__main__":
    main()
