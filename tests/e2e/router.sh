#!/usr/bin/env bash
# Calls from a home router's call monitor (TCP), end to end with the real programs: the line simulator plays
# the router, Ringcast_Server takes its calls from there, Ringcast_Client on a second host shows them. All of it
# runs in private network namespaces of this script's own.
#   usage: router.sh <bin folder> <scenario>
# Scenarios: known-caller, withheld, msn-filter, reboot, silent-drop, router-later, odd-rings, leaves-nothing
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

# ---- building blocks ----

# The router on loopback of the server host.
start_router() {
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --callmonitor 127.0.0.1:0
    [ -n "$LINESIM_CALLMONITOR_PORT" ] || e2e_fail "the simulator reported no call monitor port"
    ROUTER_ADDRESS=127.0.0.1:$LINESIM_CALLMONITOR_PORT
}

# The router's own host (10.78.0.2), joined to the server host (10.78.0.1) by a second cable; nothing listens
# there yet.
new_router_host() {
    e2e_new_host
    ROUTER_NS_PID=$E2E_HOST_PID
    e2e_link_host "$ROUTER_NS_PID" r0 r1 10.78.0.1 10.78.0.2
    ROUTER_ADDRESS=10.78.0.2:1012
}
# The router comes up on its host: the simulator plays its call monitor there; its control port is on that
# host's loopback (router_ctl).
start_router_on_host() {
    e2e_on_host_bg "$ROUTER_NS_PID" "$bin/ringcast-linesim" serve --capi 127.0.0.1:0 --control 127.0.0.1:0 \
        --callmonitor 10.78.0.2:1012 >"$tmp/linesim.trace" 2>&1 </dev/null
    local line
    line=$(e2e_wait_for "$tmp/linesim.trace" '^listening capi=[0-9]+ control=[0-9]+' 10) ||
        e2e_fail "the simulator did not start"
    LINESIM_CONTROL_PORT=$(sed -E 's/^listening capi=([0-9]+) control=([0-9]+).*/\2/' <<<"$line")
}
start_router_host() {
    new_router_host
    start_router_on_host
}
on_router() { nsenter --net="/proc/$ROUTER_NS_PID/ns/net" -- "$@"; }
router_ctl() { on_router "$bin/ringcast-linesim" "$@" --control "127.0.0.1:$LINESIM_CONTROL_PORT" >/dev/null; }

# start_server [options lines...]: with the router as the source; ROUTER_SETTINGS adds lines to [anrufquelle].
ROUTER_SETTINGS=()
start_server() {
    e2e_start_server "$bin" "$@" "[anrufquelle]" "quelle=router" "router=$ROUTER_ADDRESS" "${ROUTER_SETTINGS[@]}"
    expect_line "$tmp/server.log" "< Anrufmonitor des Routers verbunden: $ROUTER_ADDRESS\$" 20
}

start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
}

linesim() { "$@" --control "127.0.0.1:$LINESIM_CONTROL_PORT" >/dev/null; }
ring() { linesim "$bin/ringcast-linesim" ring --ring-seconds 1 "$@"; }

# ---- scenarios ----

case "$scenario" in
known-caller)
    start_router
    start_server
    start_client
    ring --from 0301234567 --from-type national --to 4711
    expect_announcement "$tmp/client.log"
    block=$(announced "$tmp/client.log")
    for want in 'Anruf auf 4711' 'Anruf von 0301234567' 'Anruftyp telephony' 'Erika Mustermann'; do
        grep -qx "$want" <<<"$block" || e2e_fail "'$want' missing: $block"
    done
    expect_line "$tmp/linesim.trace" '^\* callmonitor > [0-9.]+ [0-9:]+;RING;[0-9]+;0301234567;4711;SIP0;$'
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$'
    ;;
withheld)
    start_router
    start_server
    start_client
    ring --withheld --to 4711
    expect_announcement "$tmp/client.log"
    block=$(announced "$tmp/client.log")
    grep -qx 'Anruf auf 4711' <<<"$block" || e2e_fail "MSN missing: $block"
    grep -qx 'Anruf von ' <<<"$block" || e2e_fail "a withheld caller must be empty: $block"
    ;;
msn-filter)
    start_router
    printf '4711\r\n' >"$tmp/msns"
    mkdir -p "$tmp/server"
    cp "$tmp/msns" "$tmp/server/Ringcast_Server.msn"
    start_server "nur_bestimmte_msns=1"
    start_client
    ring --from 0301234567 --to 4712
    ring --from 0309999999 --to 4711
    expect_line "$tmp/client.log" 'Anruf von 0309999999'
    expect_no_line "$tmp/client.log" 'Anruf auf 4712' 1
    ;;
reboot)
    start_router
    start_server
    start_client
    ticks_before=$(cpu_ticks "$SERVER_PID")
    # The router reboots: every connection cut, nothing accepted for 3 s.
    linesim "$bin/ringcast-linesim" callmonitor-refuse 3
    expect_line "$tmp/server.log" '! Verbindung zum Anrufmonitor des Routers verloren' 10
    expect_line "$tmp/server.log" "< Anrufmonitor des Routers wieder verbunden: $ROUTER_ADDRESS\$" 20
    ticks_after=$(cpu_ticks "$SERVER_PID")
    # The outage of several seconds costs the server next to no CPU time (no busy loop while refused).
    [ $((ticks_after - ticks_before)) -le 20 ] ||
        e2e_fail "the server used $((ticks_after - ticks_before)) ticks of CPU time during the outage"
    [ "$(count_lines "$tmp/server.log" '! Verbindung zum Anrufmonitor des Routers verloren')" = 1 ] ||
        e2e_fail "one loss must give one line: $(grep -F '!' "$tmp/server.log")"
    [ "$(count_lines "$tmp/server.log" 'wieder verbunden')" = 1 ] || e2e_fail "one return must give one line"
    ring --from 0301234567 --to 4711
    expect_line "$tmp/client.log" 'Anruf von 0301234567'
    ;;
silent-drop)
    start_router_host
    ROUTER_SETTINGS=("keepalive_sekunden=3")
    start_server
    sleep 0.5
    # The router's cable is pulled: no FIN, no reset, only silence. Keep-alive finds it.
    on_router ip link set r1 down
    dropped=$SECONDS
    expect_line "$tmp/server.log" '! Verbindung zum Anrufmonitor des Routers verloren' 15
    elapsed=$((SECONDS - dropped))
    [ $elapsed -le 8 ] || e2e_fail "the silent drop was found after ${elapsed}s, keep-alive was 3 s"
    # The cable back: the connection comes back by itself.
    on_router ip link set r1 up
    expect_line "$tmp/server.log" "< Anrufmonitor des Routers wieder verbunden: $ROUTER_ADDRESS\$" 30
    ;;
router-later)
    # The server starts before the router (a power cut, a boot race): it says so once, keeps trying, and takes
    # the calls as soon as the router's call monitor is up, without anyone touching it.
    new_router_host
    e2e_start_server "$bin" "[anrufquelle]" "quelle=router" "router=$ROUTER_ADDRESS"
    expect_line "$tmp/server.log" "! Anrufmonitor des Routers $ROUTER_ADDRESS nicht erreichbar: Connection refused" 20
    start_client
    start_router_on_host
    expect_line "$tmp/server.log" "< Anrufmonitor des Routers verbunden: $ROUTER_ADDRESS\$" 20
    [ "$(count_lines "$tmp/server.log" '^\[[^]]*\] ! ')" = 1 ] ||
        e2e_fail "the router out of reach must be said once: $(grep -F '] ! ' "$tmp/server.log")"
    router_ctl ring --ring-seconds 1 --from 0301234567 --to 4711
    expect_line "$tmp/client.log" 'Anruf von 0301234567'
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$'
    ;;
odd-rings)
    # A RING at a moment that does not exist is no call; a RING sent again while its call still rings is the
    # same call, announced once; after its DISCONNECT the id is a new call. Other calls are not touched.
    start_router
    start_server "debug=1"
    start_client
    raw() { linesim "$bin/ringcast-linesim" callmonitor-raw "$1"; }
    raw '99.99.99 99:99:99;RING;1;0301111111;4711;SIP0;'
    raw '29.02.25 08:00:00;RING;1;0301111111;4711;SIP0;'
    for _ in 1 2 3 4 5; do
        raw '15.12.26 08:00:00;RING;2;0302222222;4711;SIP0;'
    done
    raw '15.12.26 08:00:01;RING;3;0303333333;4711;SIP0;'
    expect_line "$tmp/client.log" 'Anruf von 0303333333'
    expect_count "$tmp/server.log" 'Anruf 2 klingelt bereits' 4
    raw '15.12.26 08:00:30;DISCONNECT;2;25;'
    raw '15.12.26 08:00:31;RING;2;0302222222;4711;SIP0;'
    raw '15.12.26 08:00:32;RING;3;0303333333;4711;SIP0;'
    expect_count "$tmp/client.log" 'Anruf von 0302222222' 2
    expect_count "$tmp/server.log" 'Anruf 3 klingelt bereits' 1
    expect_alarms "$tmp/client.log" 3
    [ "$(count_lines "$tmp/server.log" 'Router: Zeile vom Router übergangen \(Datum oder Uhrzeit gibt es nicht\)')" = 2 ] ||
        e2e_fail "both impossible moments must be passed over"
    [ "$(count_lines "$tmp/client.log" '0301111111')" = 0 ] || e2e_fail "a RING at an impossible moment was announced"
    ;;
leaves-nothing)
    # Whatever a scenario starts on the router's host ends with it: the cleanup reaches the simulator itself,
    # not only a shell that started it, so nothing keeps that host's namespace alive afterwards.
    (
        E2E_PIDS=()
        E2E_TMP=""
        trap e2e_cleanup EXIT
        start_router_host
        readlink "/proc/$ROUTER_NS_PID/ns/net" >"$tmp/router.netns"
    )
    netns=$(cat "$tmp/router.netns")
    left=()
    for dir in /proc/[0-9]*; do
        [ "$(readlink "$dir/ns/net" 2>/dev/null)" = "$netns" ] && left+=("${dir#/proc/}")
    done
    if [ ${#left[@]} -gt 0 ]; then
        what=$(ps -o pid=,args= -p "$(IFS=,; echo "${left[*]}")" || true)
        kill -9 "${left[@]}" 2>/dev/null || true
        e2e_fail "still running on the router's host after its cleanup: $what"
    fi
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
