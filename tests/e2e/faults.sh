#!/usr/bin/env bash
# The server under faults, end to end with the real programs across two private hosts (see lib.sh): each fault
# must give a clear log line, must not end the server, and (where the server can carry on by itself) the next
# call must reach the client again.
#   usage: faults.sh <bin folder> <scenario>
# Scenarios: library-missing, link-dropped, no-network, registration-refused, put-refused, stop-signals
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

start_box() { e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2 "$@"; }

# start_server [command prefix...]: the common server (lib.sh) started through the given prefix.
start_server() {
    E2E_SERVER_PREFIX=("$@")
    e2e_start_server "$bin"
}

start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    # Always off screen: on a test display its window could cover the server's and take the keyboard.
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" QT_QPA_PLATFORM=offscreen "$tmp/client/Ringcast_Client"
    e2e_wait_for "$tmp/client.log" '> System aktiviert\.' 20 >/dev/null || e2e_fail "the client did not activate"
}

ring() { "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" "$@" >/dev/null; }
announcements() { grep -c 'ANRUF ! ANRUF' "$tmp/client.log" || true; }
alive() { kill -0 "$SERVER_PID" 2>/dev/null || e2e_fail "the server ended: $(tail -n 5 "$tmp/server.log")"; }
count() { grep -Ec -- "$2" "$1" || true; }
# wait_count <file> <regex> <n> [seconds]: waits until n lines of the file match.
wait_count() {
    local deadline=$((SECONDS + ${4:-10}))
    while [ "$(count "$1" "$2")" -lt "$3" ]; do
        [ $SECONDS -lt $deadline ] || e2e_fail "expected $3 lines /$2/ in $(basename "$1"), found $(count "$1" "$2")"
        sleep 0.05
    done
}
box_control() { "$bin/ringcast-linesim" "$@" --control "127.0.0.1:$LINESIM_CONTROL_PORT" >/dev/null; }

case "$scenario" in
library-missing)
    # The server loads libcapi20.so.3 by name and has no setting for another file, so the library is hidden in a
    # private mount namespace: an empty file is bound over the real one, which the loader then refuses.
    command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup --for test installs it)"
    lib=$(readlink -f "$(ldconfig -p | awk '/libcapi20\.so\.3 .*x86-64/ { print $NF; exit }')")
    [ -f "$lib" ] || e2e_fail "libcapi20.so.3 is not installed"
    : >"$tmp/empty.so"
    # The failure is shown in a message box that waits for OK, so this one runs on a private X display where
    # the box can be seen and answered.
    e2e_start_xvfb
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
    start_server unshare -m -- sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$tmp/empty.so" "$lib"
    box=""
    for _ in $(seq 200); do
        box=$(xwininfo -name "Ringcast Server V$("$here/../../scripts/version")" 2>/dev/null | grep -c 'Map State: IsViewable' || true)
        [ "$box" = 1 ] && break
        sleep 0.05
    done
    [ "$box" = 1 ] || e2e_fail "no message box appeared: $(tail -n 5 "$tmp/server.log")"
    alive
    sleep 0.3
    python3 "$here/xpress.py" Return
    expect_line "$tmp/server.log" '! CAPI konnte nicht aktiviert werden: .*[^ ]' 10
    sleep 0.5
    alive
    grep -q '< CAPI aktiviert' "$tmp/server.log" && e2e_fail "the server claims to be active without a library"
    ;;
link-dropped)
    start_box
    # The box's own process (the last one tracked), not a search by name: other tests may run boxes alongside.
    box_pid=$LINESIM_PID
    start_server
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 30
    expect_line "$tmp/client.log" 'Erika Mustermann'
    # The box goes away while the call is still ringing.
    kill -9 "$box_pid"
    expect_line "$tmp/server.log" '! Verbindung zum CAPI verloren\.' 10
    sleep 0.5
    alive
    [ "$(grep -c 'Verbindung zum CAPI verloren' "$tmp/server.log")" = 1 ] || e2e_fail "the loss must be reported once"
    # The box comes back where it was. Nobody touches the server: it finds the box by itself, and the next
    # call is announced.
    e2e_start_linesim "$bin" "$tmp/linesim-back.trace" --response-timeout 2 --capi "127.0.0.1:$LINESIM_CAPI_PORT"
    expect_line "$tmp/server.log" '< CAPI wieder aktiviert\.' 20
    expect_line "$tmp/linesim-back.trace" '^< 1 LISTEN_REQ '
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 1
    wait_count "$tmp/client.log" 'ANRUF ! ANRUF' 2 10
    expect_line "$tmp/linesim-back.trace" '^< 1 CONNECT_RESP PLCI=0x[0-9A-F]+ Reject=1'
    alive
    [ "$(count "$tmp/server.log" 'Verbindung zum CAPI verloren')" = 1 ] || e2e_fail "no second loss"
    ;;
no-network)
    start_box
    start_server
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    # The server host loses its only route: the broadcast cannot be sent.
    ip route del default dev v0
    ip addr flush dev v0
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 1
    expect_line "$tmp/server.log" '! UDP-Kommunikationsfehler\.' 10
    expect_line "$tmp/linesim.trace" '^< [0-9]+ CONNECT_RESP PLCI=0x00000101 Reject=1'
    alive
    [ "$(announcements)" = 0 ] || e2e_fail "nothing can have reached the client"
    # The network comes back; the next call reaches the client.
    ip addr add 10.77.0.1/24 dev v0
    ip route add default dev v0
    sleep 1.2
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 1
    expect_line "$tmp/client.log" 'Erika Mustermann'
    alive
    ;;
registration-refused)
    # The box turns every registration away while the server starts; the server says so once, stays up and
    # keeps trying quietly, without claiming to be active. Once the box takes registrations again, the server
    # registers by itself and the next call reaches the client.
    start_box --refuse-register 0x1004
    start_server
    expect_line "$tmp/server.log" '^\[[^]]*\] ! CAPI konnte nicht aktiviert werden: .*[^ ]' 20
    expect_line "$tmp/linesim.trace" '^! registration refused: .*Info=0x1004 \(refusing registrations\)'
    wait_count "$tmp/linesim.trace" '^! registration refused: ' 2 10
    alive
    [ "$(count "$tmp/server.log" '! CAPI konnte nicht aktiviert werden')" = 1 ] ||
        e2e_fail "the refusal must be reported once"
    [ "$(count "$tmp/server.log" '< CAPI aktiviert')" = 0 ] || e2e_fail "the server claims to be active"
    start_client
    box_control refuse-register off
    expect_line "$tmp/server.log" '< CAPI aktiviert' 15
    expect_line "$tmp/linesim.trace" '^< [0-9]+ LISTEN_REQ '
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 1
    expect_line "$tmp/client.log" 'Erika Mustermann'
    expect_line "$tmp/server.log" 'Anruf auf 4711 von 0301234567\.'
    expect_line "$tmp/linesim.trace" '^< [0-9]+ CONNECT_RESP PLCI=0x00000101 Reject=1'
    alive
    [ "$(count "$tmp/server.log" '! CAPI konnte nicht aktiviert werden')" = 1 ] || e2e_fail "no second report"
    ;;
put-refused)
    # The box announces a call and at once resets the server's connection while staying up, so the server's
    # answer to the call (CONNECT_RESP) meets a reset connection and the library refuses the put. The server
    # reports the lost link once, stays up, registers again by itself, and the next call gets through.
    start_box
    start_server
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    expect_line "$tmp/linesim.trace" '^< 1 LISTEN_REQ '
    start_client
    box_control drop-app 1 --after CONNECT_IND
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 2
    # The indication before the cut was still read and announced.
    expect_line "$tmp/client.log" 'Erika Mustermann'
    expect_line "$tmp/linesim.trace" '^! 1 cut off by the line'
    expect_line "$tmp/linesim.trace" '^\* 1 released'
    expect_line "$tmp/server.log" '! Verbindung zum CAPI verloren\.' 10
    sleep 0.5
    alive
    [ "$(count "$tmp/server.log" 'Verbindung zum CAPI verloren')" = 1 ] || e2e_fail "the loss must be reported once"
    expect_line "$tmp/server.log" '< CAPI wieder aktiviert\.' 15
    expect_line "$tmp/linesim.trace" '^< 2 LISTEN_REQ '
    ring --from 0301234567 --from-type national --to 4711 --ring-seconds 2
    wait_count "$tmp/client.log" 'ANRUF ! ANRUF' 2 10
    expect_line "$tmp/linesim.trace" '^< 2 CONNECT_RESP PLCI=0x[0-9A-F]+ Reject=1'
    alive
    [ "$(count "$tmp/server.log" 'Verbindung zum CAPI verloren')" = 1 ] || e2e_fail "no second loss"
    ;;
stop-signals)
    # Stopped like a service (systemctl sends SIGTERM): the server ends as if its window were closed, so its
    # CAPI application is released and its window position saved, and it exits with status 0.
    start_box
    start_server
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    expect_line "$tmp/linesim.trace" '^< 1 LISTEN_REQ '
    grep -q 'Window->Form1' "$tmp/server/Ringcast_Server.ini" && e2e_fail "the position is saved before the end"
    kill -TERM "$SERVER_PID"
    status=0
    wait "$SERVER_PID" || status=$?
    [ "$status" = 0 ] || e2e_fail "SIGTERM ended the server with status $status: $(tail -n 5 "$tmp/server.log")"
    expect_line "$tmp/server.log" '\] > Beendet durch Signal SIGTERM\.$' 1
    expect_line "$tmp/linesim.trace" '^\* 1 released' 5
    grep -q '^\[Window->Form1\]' "$tmp/server/Ringcast_Server.ini" || e2e_fail "the window position was not saved"
    grep -Eq '^CoordX=-?[0-9]+' "$tmp/server/Ringcast_Server.ini" || e2e_fail "no CoordX saved"
    grep -Eq '^CoordY=-?[0-9]+' "$tmp/server/Ringcast_Server.ini" || e2e_fail "no CoordY saved"

    # A second signal, while the first is still being handled, ends the server at once. SIGINT and SIGTERM
    # back to back: two different signals are never merged into one delivery, but either may be the one
    # handled first (another thread of the program may take it), so the status names either.
    start_server
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    kill -INT "$SERVER_PID"
    kill -TERM "$SERVER_PID"
    status=0
    wait "$SERVER_PID" || status=$?
    [ "$status" = $((128 + 15)) ] || [ "$status" = $((128 + 2)) ] ||
        e2e_fail "the second signal should end the server at once (status $status)"
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
