#!/usr/bin/env bash
# The server under faults, end to end with the real programs across two private hosts (see lib.sh): each fault
# must give a clear log line, must not end the server, and (where the server can carry on by itself) the next
# call must reach the client again.
#   usage: faults.sh <bin folder> <scenario>
# Scenarios: library-missing, link-dropped, no-network
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "$1" && pwd)
scenario=$2
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

start_box() { e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2; }

# start_server [command prefix...]: the common server (lib.sh) started through the given prefix.
start_server() {
    E2E_SERVER_PREFIX=("$@")
    e2e_start_server "$bin"
}

start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    e2e_wait_for "$tmp/client.log" '> System aktiviert\.' 20 >/dev/null || e2e_fail "the client did not activate"
}

ring() { "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" "$@" >/dev/null; }
expect_line() { e2e_wait_for "$1" "$2" "${3:-10}" >/dev/null || e2e_fail "expected /$2/ in $(basename "$1")"; }
announcements() { grep -c 'ANRUF ! ANRUF' "$tmp/client.log" || true; }
alive() { kill -0 "$SERVER_PID" 2>/dev/null || e2e_fail "the server ended: $(tail -n 5 "$tmp/server.log")"; }

case "$scenario" in
library-missing)
    # The server loads libcapi20.so.3 by name and has no setting for another file, so the library is hidden in a
    # private mount namespace: an empty file is bound over the real one, which the loader then refuses.
    command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup installs it)"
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
        box=$(xwininfo -name "Ringcast Server V1.2.1" 2>/dev/null | grep -c 'Map State: IsViewable' || true)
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
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
