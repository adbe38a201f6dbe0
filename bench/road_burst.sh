#!/usr/bin/env bash
# Bursts through the real server, across two private hosts (see tests/e2e/lib.sh): line simulator +
# Ringcast_Server (100,000-entry phone book) on the server host, a UDP receiver on the client host (port 2727).
#   1. 30 calls ringing at once (a primary rate line: offered at 1,000/s, each rings 2 s)
#   2. 1,000 calls at 100 calls/s, each ringing 1 s
#   3. N more calls (default 10,000) at 250 calls/s, each ringing 0.5 s, for the server's resident memory
# (at most 255 calls may be in progress in the simulator, hence the short ring times)
# After each: CONNECT_RESP lines in the simulator's trace and datagrams at the receiver, against the calls
# offered; the server's VmRSS from /proc.
#   usage: bench/road_burst.sh [bin folder (build/bin)] [calls in step 3 (10000)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
many=${2:-10000}
tools="python3 $here/road_tools.py"
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 5
$tools book --out "$tmp/book.tel" --entries 100000
E2E_SERVER_BOOK=$tmp/book.tel
e2e_start_server "$bin"
e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 60 >/dev/null || e2e_fail "the server did not activate"
: >"$tmp/arrivals.txt"
on_client_bg "$tmp/recv.log" $tools recv --ready "$tmp/recv.ready" --out "$tmp/arrivals.txt"
e2e_wait_file "$tmp/recv.ready"

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVER_PID/status"; }
responses() { grep -Ec '^< [0-9]+ CONNECT_RESP ' "$tmp/linesim.trace" || true; }
# A response that reaches the box after the call has already ended (the server was later than the ring time).
late() { grep -c 'unexpected CONNECT_RESP' "$tmp/linesim.trace" || true; }
datagrams() { wc -l <"$tmp/arrivals.txt"; }
offered=0

# burst <label> <count> <rate> <ring seconds>
burst() {
    local label=$1 count=$2 rate=$3 ring=$4 start=$SECONDS
    "$bin/ringcast-linesim" burst --control "127.0.0.1:$LINESIM_CONTROL_PORT" --count "$count" --rate "$rate" \
        --to 4711 --from-prefix 0301 --ring-seconds "$ring" >/dev/null
    offered=$((offered + count))
    local deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(responses)" -ge $offered ] && [ "$(datagrams)" -ge $offered ] && break
        sleep 0.2
    done
    sleep 0.5
    printf '%-28s offered=%-6d CONNECT_RESP=%-6d (after the call ended: %d) datagrams=%-6d lost=%-4d %3ds  VmRSS=%d kB\n' \
        "$label" $offered "$(responses)" "$(late)" "$(datagrams)" $((offered - $(datagrams))) $((SECONDS - start)) "$(rss)"
}

echo "== bursts through Ringcast_Server, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server active, VmRSS=$(rss) kB (totals below are cumulative)"
burst "30 at once (ring 2 s)" 30 1000 2
burst "1,000 at 100/s (ring 1 s)" 1000 100 1
before=$(rss)
burst "$many at 250/s (ring 0.5 s)" "$many" 250 0.5
after=$(rss)
echo "VmRSS growth over the last $many calls: $((after - before)) kB"
echo "missing-response lines in the trace: $(grep -c 'missing CONNECT_RESP' "$tmp/linesim.trace" || true)"
echo "server errors (lines starting with '!'): $(grep -c '^[[][^]]*[]] *!' "$tmp/server.log" || true)"
