#!/usr/bin/env bash
# Start-up, idle wake-ups and resident memory of the real programs, across two private hosts (tests/e2e/lib.sh):
# line simulator + Ringcast_Server (active) on the server host, Ringcast_Client (active) on the client host,
# both drawing on a private Xvfb display (offscreen when Xvfb is missing: then no window figure).
#   start-up: from just before the program is started to the first "Willkommen." line on its standard error,
#             to the X server reporting its main window mapped (xev on the root window), and to the "aktiviert"
#             line; every time is stamped as it happens (road_tools.py stamp), nothing polls the program;
#   idle:     voluntary + nonvoluntary context switches summed over all threads (/proc/<pid>/task/*/status)
#             over 10 s, both programs active and nothing happening;
#   memory:   VmRSS from /proc/<pid>/status after the idle period.
#   usage: bench/road_idle.sh [bin folder (build/bin)] [phone book entries (1)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The windows' captions carry the version; CMakeLists.txt is where it is written down.
version=$(sed -n 's/^project(Ringcast VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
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

tools="python3 $here/road_tools.py"
# Every top-level window mapped on the display, stamped as xev reports it (no polling that would take the CPU
# from the program being measured).
if [ $windows = 1 ]; then
    $tools stamp --out "$tmp/maps.txt" -- stdbuf -oL xev -root -event substructure >/dev/null 2>&1 &
    e2e_track $!
    for _ in $(seq 100); do [ -s "$tmp/maps.txt" ] && break; sleep 0.05; done
    sleep 0.3 # xev has selected the root window's events
fi

# startup <label> <stamped log> <window title> <active pattern>: waits (20 s at most) for the program's
# "Willkommen." and active lines and its main window, then prints the three times from its start.
startup() {
    local label=$1 log=$2 title=$3 active=$4 deadline=$((SECONDS + 20)) window=""
    while [ $SECONDS -lt $deadline ]; do
        if grep -q 'Willkommen\.' "$log" 2>/dev/null && grep -Eq -- "$active" "$log" 2>/dev/null; then
            [ $windows = 0 ] && break
            window=$(xwininfo -name "$title" 2>/dev/null | awk '/Window id:/ { print $4 }')
            [ -n "$window" ] && grep -q "window $window, override" "$tmp/maps.txt" && break
        fi
        sleep 0.1
    done
    # xev prints an event over several lines; the stamp of its first line is when it arrived.
    python3 - "$log" "$active" "$tmp/maps.txt" "$window" "$label" <<'PY'
import re, sys
log, active, maps, window, label = sys.argv[1:6]
lines = [l.split(" ", 1) for l in open(log, errors="replace").read().splitlines() if " " in l]
t0 = int(lines[0][0])
def first(pattern):
    for t, text in lines:
        if re.search(pattern, text):
            return f"{(int(t) - t0) / 1e6:.0f}"
    return "-"
shown = "-"
if window:
    event_start = None  # stamp of the current event's first line
    for l in open(maps, errors="replace"):
        t, text = l.split(" ", 1)
        if not text.startswith(" "):
            event_start, kind = int(t), text.split(" ", 1)[0]
        if kind == "MapNotify" and event_start >= t0 and f"window {window}, override" in text:
            shown = f"{(event_start - t0) / 1e6:.0f}"
            break
print(f'{label:<8} start-up: "Willkommen." {first(r"Willkommen[.]")} ms, window mapped {shown} ms, '
      f"active {first(active)} ms")
PY
}

# switches <pid>: "<thread id> <voluntary + nonvoluntary context switches>" for each thread of the process.
switches() {
    local f
    for f in /proc/"$1"/task/*/status; do
        awk '/^Pid:/ { id = $2 } /^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print id, s + 0 }' \
            "$f" 2>/dev/null
    done
}
# switched_between <before> <after>: context switches in between, of the threads alive at both times (a thread
# that ended takes its count with it).
switched_between() {
    awk 'NR == FNR { before[$1] = $2; next } ($1 in before) { n += $2 - before[$1] } END { print n + 0 }' \
        <(echo "$1") <(echo "$2")
}
total_switches() { echo "$1" | awk '{ n += $2 } END { print n + 0 }'; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }

echo "== start-up, idle and memory, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), platform $QT_QPA_PLATFORM"
e2e_start_linesim "$bin" "$tmp/linesim.trace"
$tools book --out "$tmp/book.tel" --entries "$entries"
E2E_SERVER_BOOK=$tmp/book.tel
E2E_SERVER_PREFIX=($tools stamp --out "$tmp/server.stamped" --pid-file "$tmp/server.pid" --)
e2e_start_server "$bin"
startup "server" "$tmp/server.stamped" " Ringcast Server V$version" '< CAPI aktiviert'
SERVER_PID=$(cat "$tmp/server.pid")
echo "         (phone book of $entries entries)"

e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
on_client_bg /dev/null env HOME="$tmp/client" $tools stamp --out "$tmp/client.log" --pid-file "$tmp/client.pid" -- \
    "$tmp/client/Ringcast_Client"
startup "client" "$tmp/client.log" " Ringcast Client V$version" '> System aktiviert\.'
CLIENT_PID=$(cat "$tmp/client.pid")

sleep 2
s0=$(switches $SERVER_PID)
c0=$(switches $CLIENT_PID)
sleep 10
s1=$(switches $SERVER_PID)
c1=$(switches $CLIENT_PID)
for who in server client; do
    if [ $who = server ]; then pid=$SERVER_PID before=$s0 after=$s1; else pid=$CLIENT_PID before=$c0 after=$c1; fi
    n=$(switched_between "$before" "$after")
    printf '%-8s idle 10 s: %d context switches (%s threads; %d since start) = %.1f/s   VmRSS %d kB\n' $who "$n" \
        "$(threads "$pid")" "$(total_switches "$after")" "$(awk -v n="$n" 'BEGIN { print n / 10 }')" "$(rss "$pid")"
done
echo "reference: at most 10 switches (1 wake-up/s) each; VmRSS client <= 40960 kB, server <= 51200 kB; start-up <= 300 ms"
