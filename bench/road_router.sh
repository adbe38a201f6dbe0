#!/usr/bin/env bash
# Ring to datagram with the calls coming from a home router's call monitor, through the real server, across two
# private hosts (see tests/e2e/lib.sh): the line simulator playing the router (its call monitor on loopback of
# the server host) + Ringcast_Server (100,000-entry phone book, source "router") on the server host, a UDP
# receiver on the client host (port 2727, veth). Arrival times are the kernel's receive stamps at the client's
# socket (SO_TIMESTAMPNS). Figures, all sharing the machine's CLOCK_REALTIME:
#     ours, RING line -> socket: from the simulator writing the RING line to the server's TCP connection
#       (serve --trace-times stamps its "* callmonitor > ..." trace line just before the write) -> server
#       (parse, lookup, broadcast) -> veth -> the client's socket; calls one at a time;
#     ours with the control hop: the same plus the driver's "ring" command over loopback TCP in front,
#       comparable with
#     the floor, in the same run with the same driver and receiver: a bare relay that answers each line on a
#       loopback TCP connection with one UDP broadcast over the same veth;
#     throughput: 1,000 calls offered by the simulator at 100/s (its burst command), each of which must be
#       announced: datagrams at the receiver, "Anruf auf" lines in the server's log, and the same RING -> socket
#       span for these calls.
#   usage: bench/road_router.sh [bin folder (build/bin)] [calls (1000)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
calls=${2:-1000}
burst_calls=1000
burst_rate=100
tools="python3 $here/road_tools.py"
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

# The phone book: 100,000 entries; call i rings from 0301<i, six digits>, which is entry 99,999 - i, so the
# callers of the run sit at the end of the book (the burst's callers 030100<k, four digits> as well).
$tools book --out "$tmp/book.tel" --entries 100000 --reverse

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 5 --trace-times --callmonitor 127.0.0.1:0 ||
    e2e_fail "the simulator did not start"
[ -n "$LINESIM_CALLMONITOR_PORT" ] || e2e_fail "the simulator reported no call monitor port"
router=127.0.0.1:$LINESIM_CALLMONITOR_PORT
E2E_SERVER_BOOK=$tmp/book.tel
e2e_start_server "$bin" "[anrufquelle]" "quelle=router" "router=$router"
e2e_wait_for "$tmp/server.log" "< Anrufmonitor des Routers verbunden: $router\$" 60 >/dev/null ||
    e2e_fail "the server did not connect to the router"

mkfifo "$tmp/arrivals"
on_client_bg "$tmp/recv.log" $tools recv --ready "$tmp/recv.ready" --out "$tmp/arrivals.txt" --fifo "$tmp/arrivals"
$tools relay --listen 27270 2>"$tmp/relay.log" &
e2e_track $!
e2e_wait_file "$tmp/recv.ready"

rings() { grep -c '^\* callmonitor > [^;]*;RING;' "$tmp/linesim.trace" || true; }
announced() { grep -c 'Anruf auf 4711 von' "$tmp/server.log" || true; }
datagrams() { wc -l <"$tmp/arrivals.txt"; }
median() { sed -E 's/.*median_us=([0-9]+).*/\1/' "$1"; }
p99() { sed -E 's/.*p99_us=([0-9]+).*/\1/' "$1"; }

echo "== ring to datagram from the router's call monitor, $calls calls, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
$tools drive --control 27270 --fifo "$tmp/arrivals" --count "$calls" --template "ring {i}" \
    --label "floor (TCP hop + UDP broadcast over veth)" | tee "$tmp/floor.txt"
floor_arrivals=$(datagrams)
$tools drive --control "$LINESIM_CONTROL_PORT" --fifo "$tmp/arrivals" --count "$calls" \
    --template "ring to=4711 from=0301{i} ring-seconds=0.05" \
    --label "ours with the control hop (TCP hop + simulator -> call monitor -> Ringcast_Server -> veth)" |
    tee "$tmp/ours.txt"
sleep 0.3 # the last trace lines
$tools span --sent ring --trace "$tmp/linesim.trace" --arrivals "$tmp/arrivals.txt" --skip "$floor_arrivals" \
    --count "$calls" --label "ours, RING line -> socket (100,000-entry book)" | tee "$tmp/span.txt"
f=$(median "$tmp/floor.txt")
f99=$(p99 "$tmp/floor.txt")
awk -v f="$f" -v o="$(median "$tmp/ours.txt")" -v f99="$f99" -v o99="$(p99 "$tmp/ours.txt")" \
    'BEGIN { printf "ours with the control hop/floor: median %.1f, p99 %.1f\n", o / f, o99 / f99 }'
if grep -q median_us "$tmp/span.txt"; then
    awk -v f="$f" -v o="$(median "$tmp/span.txt")" -v f99="$f99" -v o99="$(p99 "$tmp/span.txt")" \
        'BEGIN { printf "ours RING line -> socket/floor: median %.1f, p99 %.1f\n", o / f, o99 / f99 }'
fi
echo "reference: RING line -> socket median <= 500 us, p99 <= 2000 us"
echo "RING lines in trace: $(rings), CONNECT_IND: $(grep -c ' CONNECT_IND ' "$tmp/linesim.trace" || true)," \
    "server log lines 'Anruf auf': $(announced)"

# Throughput: the simulator offers the calls itself at a steady rate; nothing waits for a datagram in between.
rings_before=$(rings)
announced_before=$(announced)
datagrams_before=$(datagrams)
echo
echo "== $burst_calls calls at $burst_rate/s from the router's call monitor, load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$SECONDS
"$bin/ringcast-linesim" burst --control "127.0.0.1:$LINESIM_CONTROL_PORT" --count "$burst_calls" \
    --rate "$burst_rate" --to 4711 --from-prefix 030100 --ring-seconds 0.5 >/dev/null
deadline=$((SECONDS + 30))
while [ $SECONDS -lt $deadline ]; do
    [ $(($(datagrams) - datagrams_before)) -ge $burst_calls ] &&
        [ $(($(announced) - announced_before)) -ge $burst_calls ] && break
    sleep 0.2
done
sleep 0.5 # anything beyond the count would show up now
got=$(($(datagrams) - datagrams_before))
logged=$(($(announced) - announced_before))
echo "RING lines sent: $(($(rings) - rings_before)), datagrams at the client: $got," \
    "server log lines 'Anruf auf': $logged, $((SECONDS - start)) s"
echo "announced $((got < logged ? got : logged)) of $burst_calls"
$tools span --sent ring --sent-skip "$rings_before" --trace "$tmp/linesim.trace" --arrivals "$tmp/arrivals.txt" \
    --skip "$datagrams_before" --count "$burst_calls" --label "ours at $burst_rate/s, RING line -> socket"
echo "server errors (lines starting with '!'): $(grep -c '^[[][^]]*[]] *!' "$tmp/server.log" || true)"
