#!/usr/bin/env bash
# The road of one incoming call across two computers, end to end with the real programs:
#   line simulator + Ringcast_Server on the "server host", Ringcast_Client(s) on the "client host",
# in private network namespaces joined by veth (nothing reaches the machine's network).
#   usage: road.sh <bin folder> <scenario>
# Scenarios: known-caller, msn-filter, withheld, unknown-caller, two-clients, stale-token, box-stopped, no-capi,
#            box-later, index-blocked, adapter-address
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

# ---- building blocks ----

start_box() { e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2; }

start_server() { e2e_start_server "$bin" "$@"; }

# start_client <name> [settings lines...]: a client on the client host, receiving on port 2727.
start_client() {
    local name=$1
    shift
    e2e_program_folder "$tmp/$name" "$bin/Ringcast_Client"
    e2e_settings "$tmp/$name/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0" "$@"
    on_client_bg "$tmp/$name.log" env HOME="$tmp/$name" "$tmp/$name/Ringcast_Client"
    e2e_wait_for "$tmp/$name.log" '> System aktiviert\.' 20 >/dev/null || e2e_fail "$name did not activate"
}

server_active() {
    e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 20 >/dev/null || e2e_fail "the server did not activate"
}

ring() { "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 2 "$@" >/dev/null; }

# ---- scenarios ----

case "$scenario" in
known-caller)
    start_box
    start_server
    server_active
    start_client client1
    ring --from 0301234567 --from-type national --to 4711
    expect_announcement "$tmp/client1.log"
    block=$(announced "$tmp/client1.log")
    grep -qx 'Anruf auf 4711' <<<"$block" || e2e_fail "MSN missing: $block"
    grep -qx 'Anruf von 0301234567' <<<"$block" || e2e_fail "caller missing: $block"
    grep -qx 'Anruftyp telephony' <<<"$block" || e2e_fail "call type missing: $block"
    grep -qx 'Erika Mustermann' <<<"$block" || e2e_fail "name missing: $block"
    expect_line "$tmp/linesim.trace" '^< [0-9]+ ALERT_REQ PLCI=0x00000101'
    expect_line "$tmp/linesim.trace" '^< [0-9]+ CONNECT_RESP PLCI=0x00000101 Reject=1'
    alert=$(grep -nE '^< [0-9]+ ALERT_REQ' "$tmp/linesim.trace" | head -n 1 | cut -d: -f1)
    resp=$(grep -nE '^< [0-9]+ CONNECT_RESP' "$tmp/linesim.trace" | head -n 1 | cut -d: -f1)
    [ "$alert" -lt "$resp" ] || e2e_fail "ALERT_REQ must come before CONNECT_RESP"
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$'
    ;;
msn-filter)
    start_box
    printf '4712\r\n' >"$tmp/msns"
    start_server "nur_bestimmte_msns=1" "debug=1"
    cp "$tmp/msns" "$tmp/server/Ringcast_Server.msn"
    server_active
    start_client client1
    ring --from 0301234567 --to 4711
    expect_line "$tmp/server.log" 'Anruf auf MSN 4711 nicht gemeldet\.'
    expect_no_line "$tmp/client1.log" 'ANRUF'
    # The listed MSN still gets through.
    ring --from 0301234567 --to 4712
    expect_line "$tmp/client1.log" 'Anruf auf 4712'
    ;;
withheld)
    start_box
    start_server
    server_active
    start_client client1
    ring --withheld --to 4711
    expect_announcement "$tmp/client1.log"
    block=$(announced "$tmp/client1.log")
    grep -qxE 'Anruf von ?' <<<"$block" || e2e_fail "caller should be empty: $block"
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von \.$'
    ;;
unknown-caller)
    start_box
    start_server
    server_active
    start_client client1
    ring --from 0897654321 --to 4711
    expect_announcement "$tmp/client1.log"
    announced "$tmp/client1.log" | grep -qx 'Diese Rufnummer ist unbekannt\.' ||
        e2e_fail "unknown caller text missing: $(announced "$tmp/client1.log")"
    ;;
two-clients)
    start_box
    start_server
    server_active
    start_client client1
    start_client client2
    ring --from 0301234567 --to 4711
    expect_line "$tmp/client1.log" 'Erika Mustermann'
    expect_line "$tmp/client2.log" 'Erika Mustermann'
    ;;
stale-token)
    # The server's clock runs 20 minutes ahead of the client's. libfaketime is preloaded into the server itself
    # (not through the faketime launcher, which would stay in between and keep the server from being stopped).
    faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)
    [ -n "$faketime_lib" ] || e2e_fail "libfaketime is not installed (scripts/setup --for test installs faketime)"
    start_box
    E2E_SERVER_PREFIX=(env "LD_PRELOAD=$faketime_lib" FAKETIME=+20m)
    start_server
    server_active
    start_client client1 "debug=1"
    ring --from 0301234567 --to 4711
    expect_line "$tmp/server.log" 'Anruf auf 4711 von 0301234567\.'
    expect_line "$tmp/client1.log" 'Token war fehlerhaft\.'
    expect_no_line "$tmp/client1.log" 'ANRUF' 0.5
    ;;
box-stopped)
    start_box
    start_server
    server_active
    kill "$LINESIM_PID"
    expect_line "$tmp/server.log" '! Verbindung zum CAPI verloren\.' 10
    # No spinning on the dead link: the server is (nearly) idle afterwards.
    before=$(cpu_ticks "$SERVER_PID")
    sleep 2
    after=$(cpu_ticks "$SERVER_PID")
    [ $((after - before)) -le 20 ] || e2e_fail "the server used $((after - before)) ticks in 2 s after losing the box"
    [ "$(grep -c 'Verbindung zum CAPI verloren' "$tmp/server.log")" = 1 ] || e2e_fail "the loss must be reported once"
    # The box is started again where it was: the server finds it by itself, and the next call reaches the
    # client without anyone touching the server.
    start_client client1
    e2e_start_linesim "$bin" "$tmp/linesim-back.trace" --response-timeout 2 --capi "127.0.0.1:$LINESIM_CAPI_PORT"
    expect_line "$tmp/server.log" '< CAPI wieder aktiviert\.' 20
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client1.log" 'Erika Mustermann'
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$'
    ;;
no-capi)
    # libcapi20 is pointed at a port where nothing listens.
    LINESIM_CAPI_PORT=9 start_server
    expect_line "$tmp/server.log" '! CAPI konnte nicht aktiviert werden: ' 20
    expect_no_line "$tmp/server.log" '< CAPI aktiviert' 0.5
    ;;
box-later)
    # The server starts before the box (a power cut, a boot race): it says so once, keeps trying quietly, and
    # takes the calls as soon as the box is up, without anyone touching it.
    start_box
    port=$LINESIM_CAPI_PORT
    kill "$LINESIM_PID"
    wait "$LINESIM_PID" 2>/dev/null || true
    start_server
    expect_line "$tmp/server.log" '! CAPI konnte nicht aktiviert werden: ' 20
    sleep 1.5 # the first attempt after it meets no box either
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2 --capi "127.0.0.1:$port"
    server_active
    [ "$(count_lines "$tmp/server.log" '^\[[^]]*\] ! ')" = 1 ] ||
        e2e_fail "the missing box must be said once: $(grep -F '] ! ' "$tmp/server.log")"
    start_client client1
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client1.log" 'Erika Mustermann'
    expect_line "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$'
    ;;
index-blocked)
    # A folder where the phone book index goes: the start-up says so and goes on, so the MSN filter applies,
    # the monitor is switched on and the MSN list stays as it was.
    start_box
    mkdir -p "$tmp/server/Ringcast_Server.lst"
    printf '4712\r\n' >"$tmp/server/Ringcast_Server.msn"
    start_server "nur_bestimmte_msns=1" "debug=1"
    expect_line "$tmp/server.log" "\] ! Die Datei \"$tmp/server/Ringcast_Server\.lst\" .*: Is a directory" 20
    server_active
    start_client client1
    ring --from 0301234567 --to 4711
    expect_line "$tmp/server.log" 'Anruf auf MSN 4711 nicht gemeldet\.'
    ring --from 0301234567 --to 4712
    expect_line "$tmp/client1.log" 'Anruf auf 4712'
    expect_alarms "$tmp/client1.log" 1
    [ "$(od -An -c "$tmp/server/Ringcast_Server.msn" | tr -d ' ')" = '4712\r\n' ] ||
        e2e_fail "the MSN list changed: $(od -An -c "$tmp/server/Ringcast_Server.msn")"
    ;;
adapter-address)
    # The client listens on its adapter's own address. The server's broadcast comes in on that adapter and is
    # announced, so is a broadcast to that network's address and a datagram sent to the address itself; the
    # broadcasts of a host on another network of the client host (a second adapter) are not.
    start_box
    start_server
    server_active
    e2e_new_host
    other=$E2E_HOST_PID
    on_other() { nsenter --net="/proc/$other/ns/net" -- "$@"; }
    # The second network shares the broadcast address 10.77.0.255 with the first: only the adapter tells them
    # apart.
    ip link add v2 type veth peer name v3
    ip link set v2 netns "$CLIENT_NS_PID"
    ip link set v3 netns "$other"
    on_client ip addr add 10.77.0.130/25 dev v2
    on_client ip link set v2 up
    on_other ip link set lo up
    on_other ip addr add 10.77.0.129/25 dev v3
    on_other ip link set v3 up
    on_other ip route add default dev v3
    start_client client1 "host=10.77.0.2" "port=2727" "debug=1"
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client1.log" 'Erika Mustermann'
    forge() { "$@" --count 1 --kind unsigned | grep -qx "sent 1" || e2e_fail "the datagram was not sent: $*"; }
    forge on_other "$bin/ringcast-callforger" forge --to 255.255.255.255:2727 --broadcast yes
    forge on_other "$bin/ringcast-callforger" forge --to 10.77.0.255:2727 --broadcast yes
    forge "$bin/ringcast-callforger" forge --to 10.77.0.255:2727 --broadcast yes
    expect_count "$tmp/client1.log" 'Mallory Falsch' 1
    forge on_other "$bin/ringcast-callforger" forge --to 10.77.0.2:2727
    expect_count "$tmp/client1.log" 'Mallory Falsch' 2
    expect_alarms "$tmp/client1.log" 3
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
