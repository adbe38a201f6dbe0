#!/usr/bin/env bash
# Start-up, idle wake-ups and resident memory of the real programs, across two private hosts (tests/e2e/lib.sh):
# line simulator + Ringcast_Server (active) on the server host, Ringcast_Client (active) on the client host,
# both drawing on a private Xvfb display (offscreen when Xvfb is missing: then no window figure).
#   start-up: from just before the program is started (date +%s%N) to the first "Willkommen." line on its
#             standard error, to its main window being viewable (xwininfo, polled every ~5 ms, so a few ms
#             late), and to the "aktiviert" line;
#   idle:     voluntary + nonvoluntary context switches summed over all threads (/proc/<pid>/task/*/status)
#             over 10 s, both programs active and nothing happening;
#   memory:   VmRSS from /proc/<pid>/status after the idle period.
#   usage: bench/road_idle.sh [bin folder (build/bin)] [phone book entries (1)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
entries=${2:-1}
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

if command -v Xvfb >/dev/null && command -v xwininfo >/dev/null; then
    e2e_start_xvfb 1280x1024x24
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
    windows=1
else
    export QT_QPA_PLATFORM=offscreen
    windows=0
fi

now_ns() { date +%s%N; }

# startup <label> <log> <window title> <active pattern> <t0>: waits (20 s at most) and prints the three times.
startup() {
    local label=$1 log=$2 title=$3 active=$4 t0=$5 welcome="" shown="" activated="" deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        # One time per round, taken before looking; the later events are looked at first (the programs log
        # "Willkommen.", then activate, then show the window), so that a line written
        # during the round cannot be seen for a later event but missed for an earlier one.
        t=$(now_ns)
        if [ -z "$shown" ] && [ $windows = 1 ] &&
            xwininfo -name "$title" 2>/dev/null | grep -q 'Map State: IsViewable'; then
            shown=$t
        fi
        [ -z "$activated" ] && grep -Eq -- "$active" "$log" 2>/dev/null && activated=$t
        [ -z "$welcome" ] && grep -q 'Willkommen\.' "$log" 2>/dev/null && welcome=$t
        [ -n "$welcome" ] && [ -n "$activated" ] && { [ $windows = 0 ] || [ -n "$shown" ]; } && break
        sleep 0.005
    done
    ms() { [ -n "$1" ] && echo $((($1 - t0) / 1000000)) || echo "-"; }
    printf '%-8s start-up: "Willkommen." %s ms, window viewable %s ms, active %s ms\n' "$label" \
        "$(ms "$welcome")" "$(ms "$shown")" "$(ms "$activated")"
}

switches() {
    local pid=$1 total=0 f v
    for f in /proc/"$pid"/task/*/status; do
        v=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null || echo 0)
        total=$((total + v))
    done
    echo $total
}
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }

echo "== start-up, idle and memory, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), platform $QT_QPA_PLATFORM"
e2e_start_linesim "$bin" "$tmp/linesim.trace"
e2e_program_folder "$tmp/server" "$bin/Ringcast_Server"
e2e_settings "$tmp/server/Ringcast_Server.ini" "automatisch_aktivieren=1"
python3 - "$tmp/server/Ringcast_Server.tel" "$entries" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    for k in range(int(sys.argv[2])):
        f.write(b'"49","30","1%06d","Anrufer Nummer %d"\r\n' % (k, k))
PY
e2e_capi_home "$tmp/server-home" "$LINESIM_CAPI_PORT"
t0=$(now_ns)
HOME="$tmp/server-home" "$tmp/server/Ringcast_Server" 2>"$tmp/server.log" >/dev/null </dev/null &
SERVER_PID=$!
e2e_track $SERVER_PID
startup "server" "$tmp/server.log" " Ringcast Server V1.2.1" '< CAPI aktiviert' "$t0"
echo "         (phone book of $entries entries)"

e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
t0=$(now_ns)
on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
CLIENT_PID=$!
startup "client" "$tmp/client.log" " Ringcast Client V1.2.1" '> System aktiviert\.' "$t0"

sleep 2
s0=$(switches $SERVER_PID)
c0=$(switches $CLIENT_PID)
sleep 10
s1=$(switches $SERVER_PID)
c1=$(switches $CLIENT_PID)
printf 'server   idle 10 s: %d context switches (%s threads; %d since start) = %.1f/s   VmRSS %d kB\n' $((s1 - s0)) \
    "$(threads $SERVER_PID)" "$s1" "$(awk -v n=$((s1 - s0)) 'BEGIN { print n / 10 }')" "$(rss $SERVER_PID)"
printf 'client   idle 10 s: %d context switches (%s threads; %d since start) = %.1f/s   VmRSS %d kB\n' $((c1 - c0)) \
    "$(threads $CLIENT_PID)" "$c1" "$(awk -v n=$((c1 - c0)) 'BEGIN { print n / 10 }')" "$(rss $CLIENT_PID)"
echo "reference: at most 10 switches (1 wake-up/s) each; VmRSS client <= 40960 kB, server <= 51200 kB; start-up <= 300 ms"
