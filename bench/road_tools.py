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
  popups --records FILE --to HOST:PORT [--to HOST:PORT ...] --rounds N --period S --out FILE [--first K]
        sends datagrams to the targets in turns: in round r, target j gets record K + r * targets + j of FILE
        (ringcast-flood-datagrams records: 4-byte big-endian length, then the bytes) at r * S + j * S /
        targets seconds from the start, and writes "<CLOCK_REALTIME ns> <j> <r>" for each, stamped just
        before it is sent. Unicast UDP, one socket.
  click --at X Y [--at X Y ...] [--pause S]
        clicks mouse button 1 at each point on $DISPLAY through XTEST (the pointer is moved there first), S
        seconds (0.3) between clicks; prints CLOCK_REALTIME ns taken just before the last button release,
        which is when a menu entry or a button acts.
  maps  --sends FILE --maps FILE --clients FILE --pid PID [--pid PID ...] --label TEXT [--label TEXT ...]
        [--size W H] [--within S]
        pairs every send of `popups` with the first window of W x H (312 x 308) pixels of target j's process
        (its j-th --pid) that the X server mapped after it within S seconds (1), from xev -root -event
        substructure stamped by `stamp` (the window's size is the one of its CreateNotify: a modal Qt dialog
        gets a new window each time it is shown). The clients file names one window id of each process
        ("<id> <pid>" lines): the X server's client of a window is in the high bits of its id. Prints per
        target: the label, sends, mapped, median / 95th / 99th percentile / max of send to MapNotify in µs.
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


def read_records(path):
    records = []
    data = open(path, "rb").read()
    at = 0
    while at + 4 <= len(data):
        n = struct.unpack(">I", data[at:at + 4])[0]
        records.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return records


def popups(args):
    records = read_records(args.records)
    targets = []
    for t in args.to:
        host, port = t.rsplit(":", 1)
        targets.append((host, int(port)))
    needed = args.first + args.rounds * len(targets)
    if len(records) < needed:
        sys.exit(f"popups: {len(records)} records in {args.records}, {needed} needed")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out = open(args.out, "a", buffering=1)
    start = time.monotonic() + 0.05
    step = args.period / len(targets)
    for r in range(args.rounds):
        for j, target in enumerate(targets):
            delay = start + r * args.period + j * step - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            record = records[args.first + r * len(targets) + j]
            t = time.clock_gettime_ns(time.CLOCK_REALTIME)
            s.sendto(record, target)
            out.write(f"{t} {j} {r}\n")


def click(args):
    import ctypes
    import ctypes.util
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("click: cannot open the display")
    released = 0
    for i, (x, y) in enumerate(args.at):
        if i:
            time.sleep(args.pause)
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XFlush(display)
        time.sleep(0.1)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        x11.XFlush(display)
        time.sleep(0.05)
        released = time.clock_gettime_ns(time.CLOCK_REALTIME)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        x11.XFlush(display)
    x11.XCloseDisplay(display)
    print(released)


def x_events(path):
    """The MapNotify events of a stamped `xev -root -event substructure` output as (stamp of the event's
    first line, window id), and the size each window was created with, {window id: (width, height)}."""
    maps, sizes = [], {}
    start = kind = None
    for line in open(path, errors="replace"):
        if " " not in line:
            continue
        t, text = line.rstrip("\n").split(" ", 1)
        if not text.startswith(" "):
            start, kind = int(t), text.split(" ", 1)[0]
        elif kind == "MapNotify" and ", window " in text:
            maps.append((start, int(text.split(", window ", 1)[1].split(",", 1)[0], 16)))
        elif kind == "CreateNotify" and ", window " in text and " width " in text:
            window = int(text.split(", window ", 1)[1].split(",", 1)[0], 16)
            width = int(text.split(" width ", 1)[1].split(",", 1)[0])
            height = int(text.split(" height ", 1)[1].split(",", 1)[0].split()[0])
            sizes[window] = (width, height)
    return maps, sizes


# The X server gives each client its own range of resource ids: the bits above the mask tell the client.
X_CLIENT_MASK = ~0x1FFFFF


def maps(args):
    owner = {}
    for line in open(args.clients):
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit():
            owner[int(parts[0], 16) & X_CLIENT_MASK] = int(parts[1])
    events, sizes = x_events(args.maps)
    popups = [(t, owner.get(w & X_CLIENT_MASK)) for t, w in events if sizes.get(w) == tuple(args.size)]
    sends = [tuple(int(v) for v in l.split()) for l in open(args.sends) if l.strip()]
    for j, pid in enumerate(args.pid):
        label = args.label[j] if j < len(args.label) else f"target {j}"
        latencies = []
        mine = [s for s in sends if s[1] == j]
        for t, _j, _r in mine:
            for stamp_ns, who in popups:
                if stamp_ns >= t and who == pid:
                    if stamp_ns - t <= args.within * 1e9:
                        latencies.append((stamp_ns - t) / 1000.0)
                    break
        latencies.sort()
        print(f"{label}: sent={len(mine)} mapped={len(latencies)} "
              f"median_us={percentile(latencies, 50):.0f} p95_us={percentile(latencies, 95):.0f} "
              f"p99_us={percentile(latencies, 99):.0f} "
              f"max_us={latencies[-1] if latencies else float('nan'):.0f}")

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
    u = sub.add_parser("popups")
    u.add_argument("--records", required=True)
    u.add_argument("--to", action="append", required=True)
    u.add_argument("--rounds", type=int, required=True)
    u.add_argument("--period", type=float, required=True)
    u.add_argument("--out", required=True)
    u.add_argument("--first", type=int, default=0)
    c = sub.add_parser("click")
    c.add_argument("--at", type=int, nargs=2, action="append", required=True)
    c.add_argument("--pause", type=float, default=0.3)
    m = sub.add_parser("maps")
    m.add_argument("--sends", required=True)
    m.add_argument("--maps", required=True)
    m.add_argument("--clients", required=True)
    m.add_argument("--size", type=int, nargs=2, default=[312, 308])
    m.add_argument("--pid", type=int, action="append", required=True)
    m.add_argument("--label", action="append", default=[])
    m.add_argument("--within", type=float, default=1.0)
    a = p.parse_args()
    {"recv": recv, "relay": relay, "drive": drive, "span": span, "book": book, "stamp": stamp,
     "popups": popups, "click": click, "maps": maps}[a.cmd](a)


if __name__ == "__main__":
    main()
