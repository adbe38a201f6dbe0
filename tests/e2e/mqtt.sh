#!/usr/bin/env bash
# Calls through an MQTT broker, end to end with the real programs and a real mosquitto: the server publishing
# every call beside its broadcast, clients receiving through the broker, outages, logins, TLS, a network the
# broadcast does not reach and two brokers bridged, messages too long for a client, and calls lost on the way
# (a flood at a client, the server's queue overflowing while the broker is away). Everything runs in private
# network namespaces of this script's own (see lib.sh); each broker listens only there.
#   usage: mqtt.sh <bin folder> <scenario>
# Scenarios: publish, broker-outage, wrong-password, tls, latency, third-network, bridge, big-message,
#            client-burst, server-overflow
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

readonly CALL_TOPIC=ringcast/buero/call
readonly STATUS_TOPIC=ringcast/buero/status

# ---- building blocks ----

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A third computer ("client host 2"), joined to the server host only by a link of its own (v2 10.78.0.1 -
# v3 10.78.0.2): it reaches a broker on the server host, but the server's broadcast leaves through the default
# route (v0) alone and never gets there.
setup_third_host() {
    e2e_new_host
    THIRD_NS_PID=$E2E_HOST_PID
    e2e_link_host "$THIRD_NS_PID" v2 v3 10.78.0.1 10.78.0.2
    on_third ip route add default dev v3
}
on_third() { nsenter --net="/proc/$THIRD_NS_PID/ns/net" -- "$@"; }

# host_command <host>: in HOST_COMMAND the words that run a program on the server, client or third host. They
# are no shell function, so that a program started with them in the background is the process $! names.
host_command() {
    case $1 in
    server) HOST_COMMAND=() ;;
    client) HOST_COMMAND=(nsenter "--net=/proc/$CLIENT_NS_PID/ns/net" --) ;;
    third) HOST_COMMAND=(nsenter "--net=/proc/$THIRD_NS_PID/ns/net" --) ;;
    esac
}

# write_broker <name> <listener line> [more configuration...]: $tmp/<name>.conf, the broker logging every
# connection to $tmp/<name>.log.
write_broker() {
    local name=$1
    shift
    {
        echo "user root"
        echo "log_dest stderr"
        echo "log_type all"
        echo "connection_messages true"
        printf '%s\n' "$@"
    } >"$tmp/$name.conf"
}

# start_broker <name> [host]: the broker of $tmp/<name>.conf, on the server host or the one named;
# BROKER_PID is its process. Waits until it takes connections.
start_broker() {
    local name=$1
    host_command "${2:-server}"
    # Counted before the start: a broker that is quick says "running" before a count after it.
    local before
    before=$(count_lines "$tmp/$name.log" 'mosquitto version .* running')
    "${HOST_COMMAND[@]}" mosquitto -c "$tmp/$name.conf" >>"$tmp/$name.log" 2>&1 </dev/null &
    BROKER_PID=$!
    e2e_track "$BROKER_PID"
    expect_count "$tmp/$name.log" 'mosquitto version .* running' $((before + 1)) 5
}

# watch <out file> <broker log> <client id> [mosquitto_sub options...]: a mosquitto_sub on the server host
# printing "topic payload" lines; returns once the broker has its subscription.
watch() {
    local out=$1 log=$2 id=$3
    shift 3
    mosquitto_sub -i "$id" -v "$@" >"$out" 2>"$out.err" </dev/null &
    e2e_track $!
    expect_line "$log" "Received SUBSCRIBE from $id" 5
}

# retained <topic> [mosquitto_sub options...]: the first retained message on a topic filter, as
# "retain topic payload"; nothing after 2 s without one.
retained() {
    local topic=$1
    shift
    mosquitto_sub -h 127.0.0.1 "$@" -t "$topic" -F '%r %t %p' -C 1 -W 2 2>/dev/null || true
}

start_box() { e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2; }

# start_server [settings lines...]: the server, named "buero" towards the broker, with MQTT on (the lines add
# the broker and whatever else the scenario needs); waits until the CAPI is active.
start_server() {
    e2e_start_server "$bin" "[mqtt]" "aktiv=1" "name=buero" "$@"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
}

# start_client <name> <host> [settings lines...]: a client in its own program folder on that host (client,
# third), receiving on port 2727, in debug mode unless CLIENT_DEBUG=0; its log is $tmp/<name>.log, its process
# CLIENT_PID.
start_client() {
    local name=$1
    host_command "$2"
    shift 2
    e2e_program_folder "$tmp/$name" "$bin/Ringcast_Client"
    e2e_settings "$tmp/$name/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0" \
        "debug=${CLIENT_DEBUG:-1}" "$@"
    "${HOST_COMMAND[@]}" env HOME="$tmp/$name" "$tmp/$name/Ringcast_Client" 2>"$tmp/$name.log" >/dev/null </dev/null &
    CLIENT_PID=$!
    e2e_track "$CLIENT_PID"
    expect_line "$tmp/$name.log" '> System aktiviert\.' 20
}

# udp_receiver <out file> <host>: every datagram arriving on port 2727 of that host, one per line (they are
# ASCII digits), beside any client sharing the port.
udp_receiver() {
    local out=$1
    host_command "$2"
    "${HOST_COMMAND[@]}" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 2727))
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "a") as out:
    while True:
        data = s.recv(65536)
        out.write(data.decode("ascii", "backslashreplace") + "\n")
        out.flush()
' "$out" 2>"$out.err" </dev/null &
    e2e_track $!
    e2e_wait_file "$out.ready"
}

ring() {
    "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 0.5 "$@" >/dev/null
}
ring_known() { ring --from 0301234567 --from-type national --to 4711; }

# arrival_stamper <out file>: on the client host, one process receiving the broadcast on port 2727 and the call
# messages of the broker on the server host (through mosquitto_sub, id "stamper"), writing "udp <ns>" or
# "mqtt <ns>" for each as it arrives, on one clock.
arrival_stamper() {
    host_command client
    "${HOST_COMMAND[@]}" python3 -c '
import select, signal, socket, subprocess, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 2727))
sub = subprocess.Popen(["mosquitto_sub", "-h", "10.77.0.1", "-i", "stamper", "-q", "1", "-t", sys.argv[2]],
                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
signal.signal(signal.SIGTERM, lambda *_: (sub.terminate(), sys.exit(0)))
out = open(sys.argv[1], "a", buffering=1)
pending = b""
while True:
    ready = select.select([s, sub.stdout], [], [])[0]
    t = time.monotonic_ns()
    if s in ready:
        s.recv(65536)
        out.write(f"udp {t}\n")
    if sub.stdout in ready:
        data = sub.stdout.raw.read(65536)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            pending = pending.split(b"\n", 1)[1]
            out.write(f"mqtt {t}\n")
' "$1" "$CALL_TOPIC" 2>"$1.err" </dev/null &
    e2e_track $!
    expect_line "$tmp/broker.log" 'Received SUBSCRIBE from stamper' 5
}

# check_call_json <json> <caller> <name> [datagram]: the message of one call from the capi, field by field.
check_call_json() {
    python3 - "$@" <<'EOF' || e2e_fail "call message: $1"
import datetime, json, re, sys
text, caller, name = sys.argv[1:4]
datagram = sys.argv[4] if len(sys.argv) > 4 else None
m = json.loads(text)
want = {"event_type", "time", "msn", "caller", "name", "type", "source", "datagram"}
assert set(m) == want, f"fields {sorted(m)}"
assert m["event_type"] == "incoming_call", m["event_type"]
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", m["time"]), m["time"]
age = datetime.datetime.now(datetime.timezone.utc) - datetime.datetime.fromisoformat(m["time"])
assert abs(age.total_seconds()) < 60, f"time {m['time']} is {age} away"
assert m["msn"] == "4711", m["msn"]
assert m["caller"] == caller, m["caller"]
assert m["name"] == name, m["name"]
assert m["type"] == "telephony", m["type"]
assert m["source"] == "capi", m["source"]
assert re.fullmatch(r"[0-9]+", m["datagram"]), m["datagram"]
if datagram is not None:
    assert m["datagram"] == datagram, f"datagram {m['datagram']!r} != UDP {datagram!r}"
EOF
}

# forged_call_messages <count> <out file>: call messages as the server would publish them, one per line, for
# <count> calls with tokens a client takes and that all differ (each with a random signature, which a client
# without a key does not check); made by the attacker tool of the signed-call tests on the server host.
forged_call_messages() {
    local count=$1 out=$2
    "$bin/ringcast-callforger" capture --port 2799 --count "$count" --seconds 30 --out "$out.datagrams" \
        >"$out.capture" 2>&1 </dev/null &
    local capturer=$!
    e2e_track "$capturer"
    expect_line "$out.capture" '^listening' 5
    "$bin/ringcast-callforger" forge --to 127.0.0.1:2799 --count "$count" --kind random-signature >/dev/null
    wait "$capturer" || e2e_fail "forged calls not captured: $(cat "$out.capture")"
    python3 - "$out.datagrams" >"$out" <<'EOF2'
import json, sys
for line in open(sys.argv[1]):
    if line.strip():
        print(json.dumps({"event_type": "incoming_call", "datagram": line.strip()}))
EOF2
    [ "$(wc -l <"$out")" = "$count" ] || e2e_fail "$(wc -l <"$out") call messages made, expected $count"
}

# hold_main_thread <pid> <file>: stops the main thread of a program, and only that one, as if it were busy
# for a long while (ptrace's interrupt stops a single thread; its other threads go on), until <file> exists;
# <file>.held appears once it stands.
hold_main_thread() {
    python3 - "$@" <<'EOF2' 2>"$2.err" &
import ctypes, os, sys, time
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
thread, release = int(sys.argv[1]), sys.argv[2]
if libc.ptrace(PTRACE_SEIZE, thread, None, None) or libc.ptrace(PTRACE_INTERRUPT, thread, None, None):
    sys.exit("ptrace: " + os.strerror(ctypes.get_errno()))
os.waitpid(thread, WALL)
open(release + ".held", "w").close()
while not os.path.exists(release):
    time.sleep(0.05)
libc.ptrace(PTRACE_DETACH, thread, None, None)
EOF2
    e2e_track $!
    e2e_wait_file "$2.held"
}

# The peak resident memory of a process, in kB.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# fake_router <port> <trigger file> <count>: a router's call monitor on 127.0.0.1:<port> that, once the trigger
# file exists, reports <count> incoming calls at once (callers 0301000001, 0301000002, ...), then stays idle.
fake_router() {
    python3 - "$@" <<'EOF2' 2>"$tmp/router.err" &
import os, socket, sys, time
port, trigger, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
open(trigger + ".listening", "w").close()
conn, _ = s.accept()
while not os.path.exists(trigger):
    time.sleep(0.05)
stamp = time.strftime("%d.%m.%y %H:%M:%S")
conn.sendall("".join(f"{stamp};RING;{i};{301000000 + i + 1:010d};4711;SIP0;\n" for i in range(count)).encode())
while True:
    time.sleep(1)
EOF2
    e2e_track $!
    e2e_wait_file "$2.listening"
}

# The payload of the n-th (1-based) call line of a watcher's output.
call_payload() { grep -F "$CALL_TOPIC " "$1" | sed -n "${2}p" | cut -d' ' -f2-; }

# ---- scenarios ----

case "$scenario" in
publish)
    write_broker broker "listener 1883" "allow_anonymous true" "persistence false"
    start_broker broker
    watch "$tmp/sub.out" "$tmp/broker.log" watcher -h 127.0.0.1 -t 'ringcast/#'
    udp_receiver "$tmp/udp.out" client
    start_box
    start_server "broker=127.0.0.1:1883"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    start_client client1 client
    ring_known
    expect_alarms "$tmp/client1.log" 1
    expect_line "$tmp/sub.out" "^$CALL_TOPIC "
    expect_count "$tmp/udp.out" . 1
    check_call_json "$(call_payload "$tmp/sub.out" 1)" 0301234567 "Erika Mustermann" "$(head -n 1 "$tmp/udp.out")"
    [ "$(count_lines "$tmp/sub.out" "^$CALL_TOPIC ")" = 1 ] || e2e_fail "one call, one message: $(cat "$tmp/sub.out")"

    status=$(retained "$STATUS_TOPIC")
    [ "$status" = "1 $STATUS_TOPIC online" ] || e2e_fail "retained status: '$status'"
    discovery=$(retained 'homeassistant/event/+/config')
    topic=homeassistant/event/ringcast_buero/config
    [[ $discovery == "1 $topic "* ]] || e2e_fail "retained discovery: '$discovery'"
    python3 - "${discovery#"1 $topic "}" <<'EOF' || e2e_fail "discovery config: $discovery"
import json, sys
c = json.loads(sys.argv[1])
assert c["name"] == "Anruf", c
assert c["device"].get("name") == "buero", c
assert c["unique_id"] == "ringcast_buero", c
assert c["state_topic"] == "ringcast/buero/call", c
assert c["event_types"] == ["incoming_call", "call_ended"], c
assert c["availability_topic"] == "ringcast/buero/status", c
assert isinstance(c["device"], dict) and c["device"].get("identifiers") == ["ringcast_buero"], c
EOF
    # A clean end says "offline" (retained) for whoever looks later.
    stop_program "$SERVER_PID"
    status=$(retained "$STATUS_TOPIC")
    [ "$status" = "1 $STATUS_TOPIC offline" ] || e2e_fail "retained status after the end: '$status'"
    ;;
broker-outage)
    # The broker keeps the watcher's session (and what it owes it) across its own restart.
    mkdir "$tmp/broker-data"
    write_broker broker "listener 1883 127.0.0.1" "allow_anonymous true" "persistence true" \
        "persistence_location $tmp/broker-data/"
    start_broker broker
    watch "$tmp/sub.out" "$tmp/broker.log" watcher -h 127.0.0.1 -t "$CALL_TOPIC" -c -q 1
    start_box
    start_server "broker=127.0.0.1:1883"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    start_client client1 client

    stop_program "$BROKER_PID"
    expect_line "$tmp/server.log" '! Verbindung zum MQTT-Broker verloren: ' 10
    ticks_before=$(cpu_ticks "$SERVER_PID")
    outage_start=$(now_ms)
    callers=(0301234567 0302222222 0303333333)
    for i in 0 1 2; do
        t0=$(now_ms)
        ring --from "${callers[$i]}" --from-type national --to 4711 &
        ring_pid=$!
        expect_count "$tmp/client1.log" "$E2E_ALARM" $((i + 1)) 5
        took=$(($(now_ms) - t0))
        wait "$ring_pid"
        # The broadcast does not wait for the broker.
        [ "$took" -le 1000 ] || e2e_fail "call $((i + 1)) took ${took} ms to reach the client while the broker was down"
        echo "call $((i + 1)): ${took} ms ring -> client"
    done
    sleep 1
    ticks=$(($(cpu_ticks "$SERVER_PID") - ticks_before))
    echo "server CPU over $(($(now_ms) - outage_start)) ms of outage: $ticks ticks"
    [ "$ticks" -le 20 ] || e2e_fail "the server used $ticks ticks while the broker was down"

    start_broker broker
    expect_line "$tmp/server.log" '< MQTT-Broker wieder verbunden: 127\.0\.0\.1:1883$' 20
    expect_count "$tmp/sub.out" "^$CALL_TOPIC " 3 15
    sleep 0.5
    [ "$(count_lines "$tmp/sub.out" "^$CALL_TOPIC ")" = 3 ] || e2e_fail "calls delivered twice: $(cat "$tmp/sub.out")"
    for i in 0 1 2; do
        check_call_json "$(call_payload "$tmp/sub.out" $((i + 1)))" "${callers[$i]}" \
            "$([ "$i" = 0 ] && echo "Erika Mustermann" || echo "")"
    done
    [ "$(count_lines "$tmp/server.log" 'Verbindung zum MQTT-Broker verloren')" = 1 ] ||
        e2e_fail "the loss must be reported once: $(grep MQTT "$tmp/server.log")"
    [ "$(count_lines "$tmp/server.log" 'MQTT-Broker wieder verbunden')" = 1 ] ||
        e2e_fail "the return must be reported once: $(grep MQTT "$tmp/server.log")"
    [ "$(count_lines "$tmp/server.log" 'nicht verbunden')" = 0 ] ||
        e2e_fail "failed attempts during the outage reported: $(grep MQTT "$tmp/server.log")"
    ;;
wrong-password)
    mosquitto_passwd -c -b "$tmp/passwd" ringcast richtig-geheim
    write_broker broker "listener 1883 127.0.0.1" "allow_anonymous false" "password_file $tmp/passwd" \
        "persistence false"
    start_broker broker
    start_box
    (umask 077 && printf 'falsch-geheim\n' >"$tmp/server.mqttpw")
    mkdir -p "$tmp/server"
    cp -p "$tmp/server.mqttpw" "$tmp/server/Ringcast_Server.mqttpw"
    start_server "broker=127.0.0.1:1883" "benutzer=ringcast"
    expect_line "$tmp/server.log" '! MQTT-Broker 127\.0\.0\.1:1883 nicht verbunden: .+'
    first=$(count_lines "$tmp/broker.log" 'New connection from')
    sleep 5
    attempts=$(($(count_lines "$tmp/broker.log" 'New connection from') - first))
    echo "connection attempts in 5 s after the refusal: $attempts"
    [ "$attempts" -le 4 ] || e2e_fail "$attempts connection attempts in 5 s: $(grep 'New connection' "$tmp/broker.log")"
    [ "$(count_lines "$tmp/server.log" 'nicht verbunden')" = 1 ] ||
        e2e_fail "the refusal must be reported once: $(grep MQTT "$tmp/server.log")"
    ! grep -q 'geheim' "$tmp/server.log" || e2e_fail "a password in the server log"
    ! grep -q 'MQTT-Broker verbunden' "$tmp/server.log" || e2e_fail "connected with a wrong password"
    ;;
tls)
    openssl_quiet() { openssl "$@" >/dev/null 2>&1 || e2e_fail "openssl $*"; }
    for ca in testca otherca; do
        openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$ca" \
            -keyout "$tmp/$ca.key" -out "$tmp/$ca.crt"
    done
    printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/san.ext"
    openssl_quiet req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tmp/broker.key" -out "$tmp/broker.csr"
    openssl_quiet x509 -req -days 2 -in "$tmp/broker.csr" -CA "$tmp/testca.crt" -CAkey "$tmp/testca.key" \
        -CAcreateserial -extfile "$tmp/san.ext" -out "$tmp/broker.crt"
    write_broker broker "listener 8883 127.0.0.1" "allow_anonymous true" "persistence false" \
        "cafile $tmp/testca.crt" "certfile $tmp/broker.crt" "keyfile $tmp/broker.key"
    start_broker broker
    watch "$tmp/sub.out" "$tmp/broker.log" watcher -h 127.0.0.1 -p 8883 --cafile "$tmp/testca.crt" \
        -t "$CALL_TOPIC"
    start_box
    # No port given: with TLS that is 8883.
    start_server "broker=127.0.0.1" "tls=1" "ca=$tmp/testca.crt"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:8883$'
    ring_known
    expect_line "$tmp/sub.out" "^$CALL_TOPIC "
    check_call_json "$(call_payload "$tmp/sub.out" 1)" 0301234567 "Erika Mustermann"
    stop_program "$SERVER_PID"
    mv "$tmp/server.log" "$tmp/server-right-ca.log"

    # A CA that did not sign the broker's certificate: one clear line, and no call leaves.
    start_server "broker=127.0.0.1" "tls=1" "ca=$tmp/otherca.crt"
    expect_line "$tmp/server.log" '! MQTT-Broker 127\.0\.0\.1:8883 nicht verbunden: .*TLS'
    ring_known
    sleep 3
    [ "$(count_lines "$tmp/server.log" 'nicht verbunden')" = 1 ] ||
        e2e_fail "the refusal must be reported once: $(grep MQTT "$tmp/server.log")"
    grep 'nicht verbunden' "$tmp/server.log" | grep -qi 'certificate verify failed' ||
        e2e_fail "the reason must name the certificate: $(grep 'nicht verbunden' "$tmp/server.log")"
    ! grep -q 'MQTT-Broker verbunden' "$tmp/server.log" || e2e_fail "connected with the wrong CA"
    [ "$(count_lines "$tmp/sub.out" "^$CALL_TOPIC ")" = 1 ] || e2e_fail "a call passed the wrong CA"
    ;;
latency)
    # A queued call must leave for the broker at once, not when the publisher's thread happens to look next:
    # each call's message follows its broadcast within milliseconds.
    write_broker broker "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false"
    start_broker broker
    start_box
    start_server "broker=127.0.0.1:1883"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    arrival_stamper "$tmp/arrivals"
    for i in 1 2 3 4 5 6 7; do
        ring --from "030123456$i" --from-type national --to 4711 &
        expect_count "$tmp/arrivals" '^mqtt ' "$i" 5
        wait $!
    done
    expect_count "$tmp/arrivals" '^udp ' 7 1
    python3 - "$tmp/arrivals" <<'EOF2' || e2e_fail "calls waited for the publisher: $(cat "$tmp/arrivals")"
import sys
lines = [l.split() for l in open(sys.argv[1])]
udp = [int(t) for kind, t in lines if kind == "udp"]
mqtt = [int(t) for kind, t in lines if kind == "mqtt"]
delays = sorted((m - u) / 1e6 for u, m in zip(udp, mqtt))
print("broadcast -> MQTT message, ms:", " ".join(f"{d:.1f}" for d in delays))
assert delays[len(delays) // 2] <= 25, f"median {delays[len(delays) // 2]:.1f} ms"
EOF2
    ;;
third-network)
    setup_third_host
    write_broker broker "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false"
    start_broker broker
    udp_receiver "$tmp/udp-third.out" third
    start_box
    start_server "broker=127.0.0.1:1883"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    start_client near client "[mqtt]" "aktiv=1" "broker=10.77.0.1:1883"
    start_client far third "[mqtt]" "aktiv=1" "broker=10.78.0.1:1883"
    expect_line "$tmp/near.log" '< MQTT-Broker verbunden: 10\.77\.0\.1:1883$'
    expect_line "$tmp/far.log" '< MQTT-Broker verbunden: 10\.78\.0\.1:1883$'
    ring_known
    expect_alarms "$tmp/far.log" 1
    expect_alarms "$tmp/near.log" 1
    # The near client had it both ways, and let the second copy go.
    expect_count "$tmp/near.log" 'Wiederholtes Anruf-Datagramm verworfen\.' 1
    [ "$(count_lines "$tmp/far.log" 'Wiederholtes Anruf-Datagramm verworfen')" = 0 ] ||
        e2e_fail "the far client got the call twice"
    # Shown once, and so recorded once: one call in the journal, one call not seen yet (what the tray counts).
    journal=$(sqlite3 "$tmp/near/Ringcast_Client.db" 'SELECT count(*), sum(seen = 0) FROM calls')
    [ "$journal" = "1|1" ] || e2e_fail "the near client's journal holds calls|unseen = $journal, expected 1|1"
    [ ! -s "$tmp/udp-third.out" ] || e2e_fail "the broadcast reached the third host: $(cat "$tmp/udp-third.out")"
    grep -A7 -F "$E2E_ALARM" "$tmp/far.log" | grep -q 'Erika Mustermann' || e2e_fail "far client: $(cat "$tmp/far.log")"
    ;;
bridge)
    setup_third_host
    # Broker A on the server host, broker B on the third host; B joins A and carries the calls both ways.
    write_broker broker-a "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false"
    start_broker broker-a
    write_broker broker-b "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false" \
        "connection zentrale" "address 10.78.0.1:1883" "topic ringcast/# both 1" "restart_timeout 1"
    start_broker broker-b third
    expect_line "$tmp/broker-a.log" 'New bridge connected from 10\.78\.0\.2:[0-9]+ as [^ ]*zentrale ' 10
    expect_line "$tmp/broker-a.log" 'Received SUBSCRIBE from [^ ]*zentrale$' 5
    start_box
    start_server "broker=127.0.0.1:1883"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    start_client far third "[mqtt]" "aktiv=1" "broker=127.0.0.1:1883"
    expect_line "$tmp/far.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    expect_line "$tmp/broker-b.log" 'Received SUBSCRIBE from' 5
    ring_known
    expect_alarms "$tmp/far.log" 1
    grep -A7 -F "$E2E_ALARM" "$tmp/far.log" | grep -q 'Erika Mustermann' || e2e_fail "far client: $(cat "$tmp/far.log")"
    ! grep -q '10\.77\.0\.1\|10\.78\.0\.1' "$tmp/far.log" || e2e_fail "the far client went to broker A itself"
    ;;
big-message)
    # A message far longer than any call is dropped by the broker for the client (it asked for no longer
    # ones), so it never reaches the client's memory; calls after it still arrive.
    write_broker broker "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false"
    # The broker comes after the client: the client's first attempt fails, and says so in its debug lines.
    start_client client1 client "[mqtt]" "aktiv=1" "broker=10.77.0.1:1883"
    expect_line "$tmp/client1.log" 'MQTT: Verbindung zu 10\.77\.0\.1:1883 fehlgeschlagen: '
    ! grep -q 'MQTT: MQTT:' "$tmp/client1.log" || e2e_fail "doubled prefix: $(grep -m1 'MQTT: MQTT:' "$tmp/client1.log")"
    start_broker broker
    expect_line "$tmp/client1.log" '< MQTT-Broker verbunden: 10\.77\.0\.1:1883$' 10
    expect_line "$tmp/broker.log" 'Received SUBSCRIBE from ' 5
    grep -q 'New client connected from 10\.77\.0\.2:[0-9]* as [^ ]* (p5,' "$tmp/broker.log" ||
        e2e_fail "the client did not speak MQTT 5: $(grep 'New client' "$tmp/broker.log")"
    forged_call_messages 1 "$tmp/call.json"
    before=$(peak_kb "$CLIENT_PID")
    # More than the 20 messages a client has in flight, with QoS 1: none of them may take its place for good.
    head -c $((4 * 1024 * 1024)) /dev/zero | tr '\0' 7 >"$tmp/big"
    for _ in $(seq 21); do
        mosquitto_pub -h 127.0.0.1 -q 1 -t "$CALL_TOPIC" -f "$tmp/big"
    done
    expect_count "$tmp/broker.log" 'Dropping too large outgoing PUBLISH for ' 21 10
    mosquitto_pub -h 127.0.0.1 -q 1 -t "$CALL_TOPIC" -f "$tmp/call.json"
    expect_alarms "$tmp/client1.log" 1
    grep -A7 -F "$E2E_ALARM" "$tmp/client1.log" | grep -q 'Mallory Falsch' || e2e_fail "client: $(cat "$tmp/client1.log")"
    grown=$(($(peak_kb "$CLIENT_PID") - before))
    echo "client's peak memory grew by $grown kB while 21 messages of 4 MiB went by"
    [ "$grown" -lt 2048 ] || e2e_fail "the client's peak memory grew by $grown kB"
    ! grep -q 'zu lang' "$tmp/client1.log" || e2e_fail "the client read a long message: $(grep 'zu lang' "$tmp/client1.log")"
    ;;
client-burst)
    # More call messages at once than may wait for the client's main thread: every call is either announced
    # or counted in one "! " line, in normal mode, although no message follows the burst.
    readonly BURST=1100 WAITING=1000
    write_broker broker "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false" "max_queued_messages 0"
    start_broker broker
    CLIENT_DEBUG=0 start_client client1 client "[mqtt]" "aktiv=1" "broker=10.77.0.1:1883"
    expect_line "$tmp/client1.log" '< MQTT-Broker verbunden: 10\.77\.0\.1:1883$'
    expect_line "$tmp/broker.log" 'Received SUBSCRIBE from ' 5
    forged_call_messages $BURST "$tmp/calls.json"
    # The burst comes while the main thread is held up: the subscriber takes what may wait and counts the rest.
    hold_main_thread "$CLIENT_PID" "$tmp/release"
    mosquitto_pub -h 127.0.0.1 -q 0 -t "$CALL_TOPIC" -l <"$tmp/calls.json"
    expect_count "$tmp/broker.log" 'Sending PUBLISH to ' $BURST 20
    # Released once the subscriber's thread has read them all: nothing left in the broker's socket or the
    # client's.
    host_command client
    sleep 0.5 # the broker writes what it queued in its next round
    deadline=$((SECONDS + 20))
    until [ -z "$( (ss -tnH state established '( sport = :1883 )'
        "${HOST_COMMAND[@]}" ss -tnH state established '( dport = :1883 )') | awk '$1 != 0 || $2 != 0')" ]; do
        [ $SECONDS -lt $deadline ] || e2e_fail "the client did not read the burst"
        sleep 0.1
    done
    touch "$tmp/release"
    expect_line "$tmp/client1.log" "! $((BURST - WAITING)) Anrufmeldungen vom MQTT-Broker verworfen: zu viele auf einmal\\.\$" 20
    # The receiver's own queue behind the subscriber would tell its losses in a line of its own.
    queue_lost() { grep -E '! [0-9]+ Anrufmeldung(en)? verworfen: Warteschlange voll\.' "$tmp/client1.log" |
        sed -E 's/.*! ([0-9]+) Anrufmeldung.*/\1/' | awk '{ n += $1 } END { print n + 0 }'; }
    deadline=$((SECONDS + 60))
    while [ $(($(alarms "$tmp/client1.log") + $(queue_lost))) -lt $WAITING ] && [ $SECONDS -lt $deadline ]; do
        sleep 0.5
    done
    sleep 1
    echo "burst of $BURST: $(alarms "$tmp/client1.log") announced, $(queue_lost) lost in the receiver's queue"
    [ $(($(alarms "$tmp/client1.log") + $(queue_lost))) = $WAITING ] ||
        e2e_fail "$(alarms "$tmp/client1.log") announced and $(queue_lost) lost of the $WAITING taken"
    [ "$(count_lines "$tmp/client1.log" 'vom MQTT-Broker verworfen')" = 1 ] ||
        e2e_fail "one line per burst: $(grep 'verworfen' "$tmp/client1.log")"
    ;;
server-overflow)
    # While the broker is away, more calls come than the server's queue holds: the oldest are pushed out and
    # counted in one "! " line, in normal mode; the rest reach the broker when it is back.
    readonly CALLS=1005 QUEUE=1000
    mkdir "$tmp/broker-data"
    write_broker broker "listener 1883 127.0.0.1" "allow_anonymous true" "persistence true" \
        "persistence_location $tmp/broker-data/" "max_queued_messages 0"
    start_broker broker
    watch "$tmp/sub.out" "$tmp/broker.log" watcher -h 127.0.0.1 -t "$CALL_TOPIC" -c -q 1
    fake_router 1012 "$tmp/ring" $CALLS
    e2e_start_server "$bin" "[mqtt]" "aktiv=1" "name=buero" "broker=127.0.0.1:1883" \
        "[anrufquelle]" "quelle=router" "router=127.0.0.1:1012"
    expect_line "$tmp/server.log" '< Anrufmonitor des Routers verbunden: ' 20
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$'
    stop_program "$BROKER_PID"
    expect_line "$tmp/server.log" '! Verbindung zum MQTT-Broker verloren: ' 10
    touch "$tmp/ring"
    expect_count "$tmp/server.log" '\] Anruf auf 4711 von ' $CALLS 60
    expect_line "$tmp/server.log" "! $((CALLS - QUEUE)) Anrufe nicht an den MQTT-Broker gesendet: Warteschlange voll\.\$" 10
    sleep 2
    [ "$(count_lines "$tmp/server.log" 'nicht an den MQTT-Broker gesendet')" = 1 ] ||
        e2e_fail "one line per burst: $(grep 'MQTT-Broker gesendet' "$tmp/server.log")"
    start_broker broker
    expect_line "$tmp/server.log" '< MQTT-Broker wieder verbunden: 127\.0\.0\.1:1883$' 20
    expect_count "$tmp/sub.out" "^$CALL_TOPIC " $QUEUE 30
    # The oldest were pushed out: the first call that went out is the one after them.
    first=$(call_payload "$tmp/sub.out" 1)
    python3 -c 'import json, sys; c = json.loads(sys.argv[1])["caller"]; sys.exit(c != sys.argv[2])' "$first" \
        "$(printf '%010d' $((301000000 + CALLS - QUEUE + 1)))" || e2e_fail "first call after the outage: $first"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
