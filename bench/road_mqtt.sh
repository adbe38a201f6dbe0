#!/usr/bin/env bash
# Ring to MQTT message, through the real server and a real mosquitto on loopback, inside private network
# namespaces (see tests/e2e/lib.sh; the server's broadcast goes to the private client host as usual).
# A mosquitto_sub (QoS 1) on the call topic prints each message on a pipe; the driver below stamps every line
# with CLOCK_REALTIME as it arrives (the pipe hop is in every figure, the floor's too). Figures:
#   ours, CONNECT_IND -> message: from the simulator sending CONNECT_IND (serve --trace-times) -> libcapi20 ->
#     server (lookup, broadcast, JSON, publish QoS 1) -> broker -> mosquitto_sub -> the driver;
#   ours, with the control hop: the same plus the "ring" command over loopback TCP in front;
#   the floor, same broker, subscriber and driver: one long-running mosquitto_pub -l (QoS 1) publishing each
#     line the driver writes to it, stamped just before the write.
#   usage: bench/road_mqtt.sh [bin folder (build/bin)] [calls (200)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
calls=${2:-200}
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

# The broker logs only errors: a log line per message would be part of every figure.
printf 'user root\nlistener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n' \
    >"$tmp/broker.conf"
mosquitto -c "$tmp/broker.conf" >"$tmp/broker.log" 2>&1 </dev/null &
e2e_track $!

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 5 --trace-times
e2e_start_server "$bin" "[mqtt]" "aktiv=1" "broker=127.0.0.1:1883" "name=bench"
e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 60 >/dev/null || e2e_fail "the server did not activate"
e2e_wait_for "$tmp/server.log" '< MQTT-Broker verbunden: ' 20 >/dev/null || e2e_fail "the server found no broker"

echo "== ring to MQTT message, $calls calls, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$LINESIM_CONTROL_PORT" "$tmp/linesim.trace" "$calls" <<'EOF'
import queue, socket, subprocess, sys, threading, time

control_port, trace, calls = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
topic = "ringcast/bench/call"
now = lambda: time.clock_gettime_ns(time.CLOCK_REALTIME)

sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-q", "1", "-t", topic],
                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
arrivals = queue.Queue()

def read():
    for line in sub.stdout:
        arrivals.put((now(), line))

threading.Thread(target=read, daemon=True).start()
pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-q", "1", "-t", topic, "-l"],
                       stdin=subprocess.PIPE)

def drain():
    while True:
        try:
            arrivals.get_nowait()
        except queue.Empty:
            return

def wait_arrival(seconds=1.0):
    try:
        return arrivals.get(timeout=seconds)
    except queue.Empty:
        return None

# Until the subscription stands, the probes go nowhere.
for _ in range(100):
    pub.stdin.write(b"probe\n")
    pub.stdin.flush()
    if wait_arrival(0.1):
        break
else:
    sys.exit("the subscriber never got a message")
time.sleep(0.2)
drain()

def percentile(values, p):
    k = min(len(values) - 1, max(0, round(p / 100.0 * (len(values) - 1))))
    return values[k]

def figures(label, values_us, lost):
    values_us = sorted(values_us)
    if not values_us:
        print(f"{label}: calls={calls} received=0 lost={lost}")
        return
    print(f"{label}: calls={calls} received={len(values_us)} lost={lost} "
          f"median_us={percentile(values_us, 50):.0f} p90_us={percentile(values_us, 90):.0f} "
          f"p99_us={percentile(values_us, 99):.0f} max_us={values_us[-1]:.0f}", flush=True)

# The floor.
floor, lost = [], 0
for i in range(calls):
    drain()
    t0 = now()
    pub.stdin.write(b"floor %06d\n" % i)
    pub.stdin.flush()
    got = wait_arrival()
    if got is None:
        lost += 1
    else:
        floor.append((got[0] - t0) / 1000.0)
    time.sleep(0.005)
figures("floor (mosquitto_pub -l -> broker -> mosquitto_sub, QoS 1)", floor, lost)

# Ours.
conn = socket.create_connection(("127.0.0.1", control_port), timeout=5)
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
replies = conn.makefile("rb")
with_hop, stamps, lost = [], [], 0
for i in range(calls):
    drain()
    t0 = now()
    conn.sendall(b"ring to=4711 from=0301%06d from-type=national ring-seconds=0.05\n" % i)
    got = wait_arrival()
    if not replies.readline().startswith(b"ok"):
        print(f"ring {i} refused", file=sys.stderr)
    if got is None:
        lost += 1
        stamps.append(None)
    else:
        with_hop.append((got[0] - t0) / 1000.0)
        stamps.append(got[0])
    time.sleep(0.005)
figures("ours with the control hop (TCP hop + simulator -> Ringcast_Server -> broker -> mosquitto_sub)",
        with_hop, lost)
time.sleep(0.3)  # the last trace lines
sent = [int(l.rsplit(" t_ns=", 1)[1]) for l in open(trace, errors="replace")
        if l.startswith("> ") and " CONNECT_IND " in l and " t_ns=" in l]
if len(sent) != calls:
    print(f"ours, CONNECT_IND -> message: cannot pair {len(sent)} CONNECT_IND with {calls} calls")
else:
    figures("ours, CONNECT_IND -> message", [(a - c) / 1000.0 for c, a in zip(sent, stamps) if a is not None],
            stamps.count(None))
pub.stdin.close()
pub.wait()
sub.terminate()
EOF
echo "reference: CONNECT_IND -> message median <= 2000 us"
echo "server log lines 'Anruf auf': $(grep -c 'Anruf auf 4711 von' "$tmp/server.log")"
