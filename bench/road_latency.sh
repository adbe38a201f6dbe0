#!/usr/bin/env bash
# Ring to datagram, through the real server, across two private hosts (see tests/e2e/lib.sh):
#   line simulator + Ringcast_Server (100,000-entry phone book) on the server host, a UDP receiver on the client
#   host (port 2727, veth). Arrival times are the kernel's receive stamps at the client's socket
#   (SO_TIMESTAMPNS). Figures, all sharing the machine's CLOCK_REALTIME:
#     ours, CONNECT_IND -> socket: from the simulator sending CONNECT_IND (serve --trace-times stamps each
#       message as it is written) -> libcapi20 -> server (lookup, broadcast) -> veth -> the client's socket;
#     ours, with the control hop: the same plus the driver's "ring" command over loopback TCP in front
#       (stamped by the driver just before it writes the command), comparable with
#     the floor, in the same run with the same driver and receiver: a bare relay that answers each line on a
#       loopback TCP connection with one UDP broadcast over the same veth.
#   usage: bench/road_latency.sh [bin folder (build/bin)] [calls (1000)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
calls=${2:-1000}
tools="python3 $here/road_tools.py"
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

# The phone book: 100,000 entries; call i rings from 0301<i> (national), which is entry 99,999 - i, so the
# callers of the run sit at the end of the book.
$tools book --out "$tmp/book.tel" --entries 100000 --reverse

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 5 --trace-times
E2E_SERVER_BOOK=$tmp/book.tel
e2e_start_server "$bin"
e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 60 >/dev/null || e2e_fail "the server did not activate"

mkfifo "$tmp/arrivals"
on_client_bg "$tmp/recv.log" $tools recv --ready "$tmp/recv.ready" --out "$tmp/arrivals.txt" --fifo "$tmp/arrivals"
$tools relay --listen 27270 2>"$tmp/relay.log" &
e2e_track $!
e2e_wait_file "$tmp/recv.ready"

echo "== ring to datagram, $calls calls, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
$tools drive --control 27270 --fifo "$tmp/arrivals" --count "$calls" --template "ring {i}" --label "floor (TCP hop + UDP broadcast over veth)" | tee "$tmp/floor.txt"
floor_arrivals=$(wc -l <"$tmp/arrivals.txt")
$tools drive --control "$LINESIM_CONTROL_PORT" --fifo "$tmp/arrivals" --count "$calls" \
    --template "ring to=4711 from=0301{i} from-type=national ring-seconds=0.05" \
    --label "ours with the control hop (TCP hop + simulator -> Ringcast_Server -> veth)" | tee "$tmp/ours.txt"
sleep 0.3 # the last trace lines
$tools span --trace "$tmp/linesim.trace" --arrivals "$tmp/arrivals.txt" --skip "$floor_arrivals" --count "$calls" \
    --label "ours, CONNECT_IND -> socket (100,000-entry book)" | tee "$tmp/span.txt"
f=$(sed -E 's/.*median_us=([0-9]+).*/\1/' "$tmp/floor.txt")
o=$(sed -E 's/.*median_us=([0-9]+).*/\1/' "$tmp/ours.txt")
f99=$(sed -E 's/.*p99_us=([0-9]+).*/\1/' "$tmp/floor.txt")
o99=$(sed -E 's/.*p99_us=([0-9]+).*/\1/' "$tmp/ours.txt")
awk -v f="$f" -v o="$o" -v f99="$f99" -v o99="$o99" \
    'BEGIN { printf "ours with the control hop/floor: median %.1f, p99 %.1f\n", o / f, o99 / f99 }'
if grep -q median_us "$tmp/span.txt"; then
    s50=$(sed -E 's/.*median_us=([0-9]+).*/\1/' "$tmp/span.txt")
    s99=$(sed -E 's/.*p99_us=([0-9]+).*/\1/' "$tmp/span.txt")
    awk -v f="$f" -v o="$s50" -v f99="$f99" -v o99="$s99" \
        'BEGIN { printf "ours CONNECT_IND -> socket/floor: median %.1f, p99 %.1f\n", o / f, o99 / f99 }'
fi
echo "reference: CONNECT_IND -> socket median <= 500 us, p99 <= 2000 us"
echo "CONNECT_IND in trace: $(grep -c ' CONNECT_IND ' "$tmp/linesim.trace"), CONNECT_RESP: $(grep -c ' CONNECT_RESP ' "$tmp/linesim.trace")"
echo "server log lines 'Anruf auf': $(grep -c 'Anruf auf 4711 von' "$tmp/server.log")"
