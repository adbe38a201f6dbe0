#!/usr/bin/env bash
# Datagram to desktop notification, across two private hosts (see tests/e2e/lib.sh) with a private D-Bus session
# and dunst on a private Xvfb display (tests/e2e/desktop.sh):
#   line simulator + Ringcast_Server on the server host; on the client host a UDP receiver stamping each datagram
#   as the kernel received it (SO_TIMESTAMPNS), beside
#   the floor: ringcast-bare-notify, which answers each datagram with one notification and does nothing else,
#   then ours: Ringcast_Client with [anrufliste] anzeige=mitteilung (its journal on).
# A notification counts as received when dunst stamps it (its history's timestamp, CLOCK_BOOTTIME); the
# datagram's kernel stamp is moved onto the same clock. One phase after the other; calls come 400 ms apart, so
# that dunst shows two or three notifications at a time (each lasts 1 s) rather than a pile.
#   usage: bench/road_notify.sh [bin folder (build/bin)] [calls per phase (100)] [ms between calls (400)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
source "$here/../tests/e2e/desktop.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
calls=${2:-100}
gap_ms=${3:-400}
tools="python3 $here/road_tools.py"
[ -x "$bin/ringcast-bare-notify" ] || e2e_fail "$bin/ringcast-bare-notify is missing (built with the benchmarks)"
e2e_need_desktop_tools
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP
e2e_start_xvfb 1024x768x24
export DISPLAY=$E2E_DISPLAY
e2e_start_session_bus
e2e_start_dunst

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 5
e2e_start_server "$bin"
e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 60 >/dev/null || e2e_fail "the server did not activate"

mkfifo "$tmp/arrivals"
on_client_bg "$tmp/recv.log" $tools recv --ready "$tmp/recv.ready" --out "$tmp/arrivals.txt" --fifo "$tmp/arrivals"
e2e_wait_file "$tmp/recv.ready"

# drive <label>: the calls of one phase, each waiting for its datagram.
drive() {
    $tools drive --control "$LINESIM_CONTROL_PORT" --fifo "$tmp/arrivals" --count "$calls" --gap-ms "$gap_ms" \
        --template "ring to=4711 from=0301{i} from-type=national ring-seconds=0.05" --label "$1" >/dev/null
}
# settle <count>: waits until dunst has received that many notifications in all.
settle() {
    local deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        dunstctl close-all
        [ "$(dunstctl count history)" -ge "$1" ] && return 0
        sleep 0.2
    done
    echo "!! dunst received $(dunstctl count history) notifications, expected $1" >&2
}

echo "== datagram to desktop notification, $calls calls per phase, $gap_ms ms apart, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
on_client_bg "$tmp/bare.log" "$bin/ringcast-bare-notify" 2727
e2e_wait_for "$tmp/bare.log" '^ready' 10 >/dev/null || e2e_fail "ringcast-bare-notify did not start"
bare_pid=$!
drive floor
settle "$calls"
stop_program "$bare_pid"

e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=1" \
    "popups_schliessen=1" "popups_timeout=1" "[anrufliste]" "anzeige=mitteilung"
on_client_bg "$tmp/client.log" env HOME="$tmp/client" QT_QPA_PLATFORM=xcb "$tmp/client/Ringcast_Client"
e2e_wait_for "$tmp/client.log" '> System aktiviert\.' 20 >/dev/null || e2e_fail "the client did not activate"
drive ours
settle $((2 * calls))
grep -q 'Keine Desktop-Mitteilung' "$tmp/client.log" && echo "!! the client could not notify: $(grep 'Keine Desktop' "$tmp/client.log")"

dunstctl history >"$tmp/history.json"
python3 - "$tmp/arrivals.txt" "$tmp/history.json" "$calls" <<'PY'
import json, sys, time
arrivals_file, history_file, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The kernel's receive stamps are CLOCK_REALTIME; dunst stamps with CLOCK_BOOTTIME (microseconds).
offset = time.clock_gettime_ns(time.CLOCK_REALTIME) - time.clock_gettime_ns(time.CLOCK_BOOTTIME)
arrivals = [(int(l.split()[0]) - offset) / 1000 for l in open(arrivals_file) if l.strip()]
history = sorted(json.load(open(history_file))["data"][0], key=lambda n: n["id"]["data"])
phases = {"floor": "bare", "ours": "Ringcast Client"}

def pct(values, p):
    return values[min(len(values) - 1, max(0, round(p / 100 * len(values) + 0.5) - 1))]

results = {}
for index, (label, app) in enumerate(phases.items()):
    stamps = arrivals[index * calls:(index + 1) * calls]
    shown = [n["timestamp"]["data"] for n in history if n["appname"]["data"] == app]
    if len(shown) != len(stamps):
        print(f"!! {label}: {len(shown)} notifications for {len(stamps)} datagrams")
        continue
    latencies = sorted((s - a) / 1000 for s, a in zip(shown, stamps))
    if latencies[0] < 0:
        print(f"!! {label}: a notification before its datagram ({latencies[0]:.2f} ms): clocks do not match")
    results[label] = latencies
    print(f"{label:<6} ({'ringcast-bare-notify' if label == 'floor' else 'Ringcast_Client'}): "
          f"{len(latencies)} of {calls}, median {pct(latencies, 50):.2f} ms, p95 {pct(latencies, 95):.2f} ms, "
          f"p99 {pct(latencies, 99):.2f} ms, max {latencies[-1]:.2f} ms")
if len(results) == 2:
    f, o = results["floor"], results["ours"]
    print(f"ours/floor: median {pct(o, 50) / pct(f, 50):.1f}, p99 {pct(o, 99) / pct(f, 99):.1f}")
print("reference: datagram to notification <= 50 ms at p99")
PY
