#!/usr/bin/env bash
# The client with a full call journal: datagram to popup on the screen, and the client's memory, across two
# private hosts (tests/e2e/lib.sh) and a private Xvfb display.
#
# On the client host, side by side on the same display:
#   ours, full journal:  Ringcast_Client (port 2727) with a journal of 100,000 calls beside it (written by
#                        bench_anrufliste --fill in the journal's own schema);
#   ours, empty journal: the same program (port 2728) in a folder of its own; it starts a new journal;
#   floor:               ringcast-bare-popup (port 2729), a bare Qt program that maps a window of the popup's
#                        size for every datagram it receives (bench/bare_popup.cpp), shown and hidden;
#   modal floor:         the same (port 2730) with the window run modally (QDialog::exec()) and closed as
#                        the client's popup is, which costs Qt a new X window each time.
# Both clients: popups on, closing themselves after the shortest countdown (1 s); every window has a place
# of its own on the screen, so no window covers another and nothing is painted again for a neighbour.
#
#   popup:  the server host sends one datagram (built by ringcast-flood-datagrams with a fresh token) to each
#           of the four in turns, each of them getting one every 1.25 s (after its popup has closed itself);
#           from just before the send (CLOCK_REALTIME, road_tools.py popups) to the X server reporting the
#           popup mapped (xev on the root window, each line stamped as it arrives by road_tools.py stamp).
#           Phase 1 with the call list closed, phase 2 (half as many calls) with it open in both clients.
#   memory: VmRSS of both clients after start-up, after the calls of phase 1, after the "Anrufliste" window
#           was opened (clicked through System/Anrufliste like a user, with XTEST), and after phase 2; the
#           click to the list's window mapped is timed as well.
#   list:   at the end, bench_anrufliste (opening and filtering the window over 100,000 calls) on the same
#           X display, where scripts/bench runs it offscreen.
# Benchmarks are not tests: slow figures do not fail the script; a program that ends early, or a list that
# cannot be opened, does. About 2 minutes with 40 rounds.
#   usage: bench/road_journal.sh [bin folder (build/bin)] [rounds (40)] [journal calls (100000)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
rounds=${2:-40}
calls=${3:-100000}
rounds2=$(((rounds + 1) / 2))
period=1.25
for program in Ringcast_Client ringcast-bare-popup ringcast-flood-datagrams bench_anrufliste; do
    [ -x "$bin/$program" ] || e2e_fail "$bin/$program is missing (cmake --build <dir> --target $program)"
done
for tool in Xvfb xev xwininfo xprop; do
    command -v $tool >/dev/null || e2e_fail "$tool is missing (scripts/setup installs it)"
done
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP
tools=(python3 "$here/road_tools.py")

e2e_start_xvfb 1600x1200x24
export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
# Every window mapped on the display, stamped as xev reports it (nothing polls the programs).
"${tools[@]}" stamp --out "$tmp/maps.txt" -- stdbuf -oL xev -root -event substructure \
    >/dev/null 2>"$tmp/xev.err" &
e2e_track $!
for _ in $(seq 100); do [ -s "$tmp/maps.txt" ] && break; sleep 0.05; done
sleep 0.3 # xev has selected the root window's events

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "-"; }
alive() { kill -0 "$1" 2>/dev/null; }
popup_lines() { grep -cF -- "$E2E_ALARM" "$1" 2>/dev/null || true; }

# client <name> <port> <x>: a client folder with its settings; its windows in the column starting at x.
client() {
    local dir=$tmp/$1
    e2e_program_folder "$dir" "$bin/Ringcast_Client"
    e2e_settings "$dir/Ringcast_Client.ini" "automatisch_aktivieren=1" "port=$2" "popup_aktivieren=1" \
        "popups_schliessen=1" "popups_timeout=1" \
        "[Window->Form1]" "CoordX=$3" "CoordY=20" \
        "[Window->Form3]" "CoordX=$(($3 + 40))" "CoordY=380" \
        "[Window->Anrufliste]" "CoordX=$3" "CoordY=720"
}
# start <name>: starts the client of that folder on the client host; sets PID.
start() {
    local dir=$tmp/$1
    on_client_bg "$tmp/$1.err" env HOME="$dir" "${tools[@]}" stamp --out "$tmp/$1.log" \
        --pid-file "$tmp/$1.pid" -- "$dir/Ringcast_Client"
    e2e_wait_for "$tmp/$1.log" '> System aktiviert\.' 30 >/dev/null || e2e_fail "client $1 did not activate"
    PID=$(cat "$tmp/$1.pid")
}
# start-up to active, from the stamped log.
active_ms() {
    awk 'NR == 1 { t0 = $1 } /> System aktiviert\./ { printf "%.0f", ($1 - t0) / 1e6; exit }' "$tmp/$1.log"
}

echo "== journal road: datagram to popup and memory, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "Xvfb $DISPLAY (xcb), $rounds + $rounds2 rounds"
client full 2727 20
client empty 2728 780
"$bin/bench_anrufliste" --fill "$tmp/full/Ringcast_Client.db" "$calls"
start full
FULL=$PID
start empty
EMPTY=$PID
# floor <name> <port> <y> [--modal]: sets PID.
floor() {
    local name=$1 port=$2 y=$3
    shift 3
    on_client_bg "$tmp/$name.err" "${tools[@]}" stamp --out "$tmp/$name.log" --pid-file "$tmp/$name.pid" -- \
        "$bin/ringcast-bare-popup" --port "$port" --x 1240 --y "$y" "$@"
    e2e_wait_for "$tmp/$name.log" ' ready$' 20 >/dev/null || e2e_fail "ringcast-bare-popup did not start"
    PID=$(cat "$tmp/$name.pid")
}
floor floor 2729 20
FLOOR=$PID
floor modal 2730 380 --modal
MODAL=$PID
echo "start-up to active: full journal $(active_ms full) ms, empty journal $(active_ms empty) ms"
sleep 2
rss_start=("$(rss "$FULL")" "$(rss "$EMPTY")" "$(rss "$FLOOR")" "$(rss "$MODAL")")

# One datagram per send, each with a token of now (the client takes a token for a quarter of an hour).
: >"$tmp/calls.bin"
for i in $(seq $(((rounds + rounds2) * 4))); do
    "$bin/ringcast-flood-datagrams" normal "Anrufer $i" "$tmp/one.bin"
    cat "$tmp/one.bin" >>"$tmp/calls.bin"
done
targets=(--to 10.77.0.2:2727 --to 10.77.0.2:2728 --to 10.77.0.2:2729 --to 10.77.0.2:2730)

# Phase 1: the call list closed.
"${tools[@]}" popups --records "$tmp/calls.bin" "${targets[@]}" --rounds "$rounds" --period $period \
    --out "$tmp/sends1.txt"
sleep 1.5 # the last popups close
for pid in $FULL $EMPTY $FLOOR $MODAL; do alive "$pid" || e2e_fail "process $pid ended during the calls"; done
rss_calls=("$(rss "$FULL")" "$(rss "$EMPTY")" "$(rss "$FLOOR")" "$(rss "$MODAL")")

# open_list <pid> <main window x>: System/Anrufliste in the client's main window, clicked like a user; prints
# the milliseconds from the click on the entry to the X server mapping the list's window.
window_pid() { timeout 5 xprop -id "$1" _NET_WM_PID 2>/dev/null | awk '{ print $NF }'; }
maps_after() { # <ns> <override YES|NO>: window ids mapped after the time, in order
    # xev prints an event over several lines; the stamp of its first line is when it arrived.
    awk -v t="$1" -v o="$2" 'substr($0, length($1) + 2, 1) != " " { kind = $2; s = $1 }
        kind == "MapNotify" && s >= t && index($0, ", override " o) { sub(/.*, window /, ""); sub(/,.*/, "");
        print }' "$tmp/maps.txt"
}
open_list() {
    local pid=$1 x=$2 before menu geometry click window="" id _
    before=$(date +%s%N)
    "${tools[@]}" click --at $((x + 70)) 30 >/dev/null # "System" on the menu bar
    for _ in $(seq 100); do
        menu=$(maps_after "$before" YES | tail -n 1)
        [ -n "$menu" ] && break
        sleep 0.05
    done
    [ -n "$menu" ] || return 1
    sleep 0.2
    # The menu's last entry is "Anrufliste".
    geometry=$(timeout 5 xwininfo -id "$menu" | awk '/Absolute upper-left X/ { x = $NF }
        /Absolute upper-left Y/ { y = $NF } /Width:/ { w = $NF } /Height:/ { h = $NF }
        END { print int(x + w / 2), int(y + h - h / 10) }')
    # shellcheck disable=SC2086 # two numbers
    click=$("${tools[@]}" click --at $geometry)
    for _ in $(seq 100); do
        for id in $(maps_after "$click" NO); do
            [ "$(window_pid "$id")" = "$pid" ] && window=$id && break
        done
        [ -n "$window" ] && break
        sleep 0.05
    done
    [ -n "$window" ] || return 1
    timeout 5 xwininfo -id "$window" | grep -q "Anrufliste" || return 1
    awk -v t="$click" -v w="$window" 'substr($0, length($1) + 2, 1) != " " { kind = $2; s = $1 }
        kind == "MapNotify" && s >= t && index($0, "window " w ", override") {
        printf "%.0f\n", (s - t) / 1e6; exit }' "$tmp/maps.txt"
}
list_full=$(open_list "$FULL" 20) || e2e_fail "could not open the Anrufliste of the client with the full journal"
list_empty=$(open_list "$EMPTY" 780) ||
    e2e_fail "could not open the Anrufliste of the client with the empty journal"
sleep 1.5
rss_list=("$(rss "$FULL")" "$(rss "$EMPTY")" "$(rss "$FLOOR")" "$(rss "$MODAL")")

# Phase 2: the call list open in both clients; every call also reloads it.
"${tools[@]}" popups --records "$tmp/calls.bin" "${targets[@]}" --rounds "$rounds2" --period $period \
    --first $((rounds * 4)) --out "$tmp/sends2.txt"
sleep 1.5
for pid in $FULL $EMPTY $FLOOR $MODAL; do alive "$pid" || e2e_fail "process $pid ended during the calls"; done
rss_end=("$(rss "$FULL")" "$(rss "$EMPTY")" "$(rss "$FLOOR")" "$(rss "$MODAL")")

# Which process owns which X client: a window of each that is still there, with its process id.
: >"$tmp/clients.txt"
for id in $(timeout 5 xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
    echo "$id $(window_pid "$id")" >>"$tmp/clients.txt"
done
# The floors say their windows themselves (the modal one has none left).
awk -v pid="$FLOOR" '$2 == "window" { print $3, pid }' "$tmp/floor.log" >>"$tmp/clients.txt"
awk -v pid="$MODAL" '$2 == "window" { print $3, pid }' "$tmp/modal.log" >>"$tmp/clients.txt"
figures() {
    "${tools[@]}" maps --sends "$1" --maps "$tmp/maps.txt" --clients "$tmp/clients.txt" \
        --pid "$FULL" --label "ours, $calls-call journal$2" --pid "$EMPTY" --label "ours, empty journal$2" \
        --pid "$FLOOR" --label "floor, bare Qt popup" --pid "$MODAL" --label "floor, bare modal Qt popup"
}
as_ms() { # "label: ... median_us=.. p95_us=.. p99_us=.. max_us=.." as a table row in ms
    awk '{ label = $0; sub(/: sent=.*/, "", label); for (i = 1; i <= NF; i++) { split($i, kv, "=");
        v[kv[1]] = kv[2] } printf "| %s | %s of %s | %.1f | %.1f | %.1f | %.1f |\n", label, v["mapped"],
        v["sent"], v["median_us"] / 1000, v["p95_us"] / 1000, v["p99_us"] / 1000, v["max_us"] / 1000 }'
}
echo
echo "datagram sent -> popup mapped (ms; nearest-rank percentiles: of fewer than 51 calls the 99th is the"\
    "slowest)"
echo "| who | mapped within 1 s | median | p95 | p99 | max |"
echo "|---|---|---|---|---|---|"
figures "$tmp/sends1.txt" "" | as_ms
figures "$tmp/sends2.txt" ", Anrufliste open" | as_ms
echo "reference: p99 <= 10 ms with the journal (without it: 3.7 ms median, 5.5 ms p95 on Xvfb)"
echo "popups logged: full journal $(popup_lines "$tmp/full.log"), empty journal $(popup_lines "$tmp/empty.log")" \
    "of $((rounds + rounds2)) each"
echo
echo "click on System/Anrufliste -> list window mapped: full journal $list_full ms, empty journal $list_empty ms"
echo
echo "| VmRSS (kB) | ours, $calls-call journal | ours, empty journal (floor) | bare popup | bare modal popup |"
echo "|---|---|---|---|---|"
memory_row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
memory_row "after start-up" "${rss_start[@]}"
memory_row "after $rounds popup calls" "${rss_calls[@]}"
memory_row "after opening the Anrufliste (bare: unchanged)" "${rss_list[@]}"
memory_row "after $rounds2 more calls with the list open" "${rss_end[@]}"
per_call() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%+.0f", (b - a) / n }'; }
echo "growth per call over the last $rounds2 (kB): $(per_call "${rss_list[0]}" "${rss_end[0]}" "$rounds2")," \
    "$(per_call "${rss_list[1]}" "${rss_end[1]}" "$rounds2"), $(per_call "${rss_list[2]}" "${rss_end[2]}" "$rounds2")," \
    "$(per_call "${rss_list[3]}" "${rss_end[3]}" "$rounds2")"
echo "reference: <= 46080 kB (45 MB) with the journal"
journal_rows() {
    python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM calls").fetchone()[0])' "$1" 2>/dev/null || echo "?"
}
echo "calls in the journals at the end: full $(journal_rows "$tmp/full/Ringcast_Client.db")," \
    "empty $(journal_rows "$tmp/empty/Ringcast_Client.db")"

echo
echo "== bench_anrufliste on the same X display"
"$bin/bench_anrufliste"
