#!/usr/bin/env bash
# Signed calls end to end with the real programs: Ringcast_Server and Ringcast_Client sharing a key file,
# clients without one beside them, an attacker host that forges and replays calls, key files that cannot be
# used. Everything runs in private network namespaces of this script's own (see lib.sh).
#   usage: signed.sh <bin folder> <scenario>
# Scenarios: signed-road, attacker, flood, replay-restart, bad-key, dangling-key, key-swap
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

readonly DROP_UNSIGNED='Anruf ohne gültige Signatur verworfen\.'
readonly DROP_REPEAT='Wiederholtes Anruf-Datagramm verworfen\.'
readonly DROP_UNUSABLE='Anruf verworfen: die Schlüsseldatei ist nicht verwendbar\.'
# Any of the client's reasons to drop a call.
readonly ANY_DROP="$DROP_UNSIGNED|$DROP_REPEAT|$DROP_UNUSABLE|Token war fehlerhaft\\."

# ---- building blocks ----

start_box() { e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2; }

# Every key text handed to a program, so that the end of each scenario can look for it where it must not be.
KEY_TEXTS=()

# write_key <file> <text>: the key file as an administrator's script writes it (0600 from the start).
write_key() {
    (umask 077 && printf '%s\n' "$2" >"$1")
    KEY_TEXTS+=("$2")
}

# swap_key <file> <text>: replaces a key file atomically, as a script deploying a new key does.
swap_key() {
    (umask 077 && printf '%s\n' "$2" >"$1.new")
    mv -f "$1.new" "$1"
    KEY_TEXTS+=("$2")
}

new_key() { "$bin/ringcast-callforger" key; }

# start_server [settings lines...]: the server (its key file, if any, is written into $tmp/server first).
start_server() {
    e2e_start_server "$bin" "$@"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
}

# client_folder <name>: the client's program folder, where its settings and key file live.
client_folder() {
    e2e_program_folder "$tmp/$1" "$bin/Ringcast_Client"
}

# start_client <name> <log name> [settings lines...]: a client on the client host (port 2727). Several clients
# share the port there, as several users on one computer do; a broadcast reaches each of them.
CLIENT_PIDS=()
start_client() {
    local name=$1 log=$2
    shift 2
    client_folder "$name"
    # The first of two equal keys counts: the caller's settings come before the default of no popups.
    e2e_settings "$tmp/$name/Ringcast_Client.ini" "automatisch_aktivieren=1" "$@" "popup_aktivieren=0"
    on_client_bg "$tmp/$log.log" env HOME="$tmp/$name" "$tmp/$name/Ringcast_Client"
    CLIENT_PID=$!
    CLIENT_PIDS+=("$CLIENT_PID")
    expect_line "$tmp/$log.log" '> System aktiviert\.' 20
}

ring() {
    "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 1 "$@" >/dev/null
}
ring_known() { ring --from 0301234567 --from-type national --to 4711; }

# The last announcement block of a client log, as the eight lines after the alarm without their time stamp.
last_announced() {
    awk -v alarm="$E2E_ALARM" 'index($0, alarm) { block = ""; n = 8; next } n > 0 { block = block $0 "\n"; n-- }
        END { printf "%s", block }' "$1" | sed -E 's/^\[[0-9.]+ [0-9:]+\] ?//'
}

# expect_call <log> <caller> <name>: the last announced call came to 4711 from caller, with that name.
expect_call() {
    local block
    block=$(last_announced "$1")
    grep -qx 'Anruf auf 4711' <<<"$block" || e2e_fail "MSN missing in $(basename "$1"): $block"
    grep -qx "Anruf von $2" <<<"$block" || e2e_fail "caller $2 missing in $(basename "$1"): $block"
    grep -qx 'Anruftyp telephony' <<<"$block" || e2e_fail "call type missing in $(basename "$1"): $block"
    grep -qxF -- "$3" <<<"$block" || e2e_fail "name $3 missing in $(basename "$1"): $block"
}

# The lines a program reports as problems ("! ..."; not the alarm of a call), without their time stamp.
problem_lines() { sed -nE 's/^\[[0-9.]+ [0-9:]+\] ?(! .*)$/\1/p' "$1" | grep -vF -- "$E2E_ALARM" || true; }

# A key is a secret: after the programs have ended (and written whatever they write at the end), no log and no
# settings file may hold any key text, grouped or not, whole or its first half.
check_no_key_leak() {
    local pid
    stop_program "$SERVER_PID"
    for pid in "${CLIENT_PIDS[@]}"; do
        stop_program "$pid"
    done
    local files=("$tmp"/*.log "$tmp"/*/*.ini) text plain
    for text in "${KEY_TEXTS[@]}"; do
        plain=$(tr -d ' \t-' <<<"$text")
        for needle in "$text" "$plain" "${plain:0:26}"; do
            if grep -lF -- "$needle" "${files[@]}" 2>/dev/null; then
                e2e_fail "a key text (${needle:0:4}...) appears in the files above"
            fi
        done
    done
}

# add_attacker_host: the attacker is a third host on the clients' network: a bridge on the server host joins the
# cable to the client host (v0) and one to the attacker host (a0), like a switch. The server's address moves
# from v0 to the bridge. So the attacker hears the server's broadcasts as any computer in the office would,
# and what it sends comes from its own address (10.77.0.3), not the server's.
add_attacker_host() {
    ip link add br0 type bridge
    ip addr del 10.77.0.1/24 dev v0
    ip link set v0 master br0
    ip addr add 10.77.0.1/24 dev br0
    ip link set br0 up
    ip route replace default dev br0
    e2e_new_host
    ATTACKER_NS_PID=$E2E_HOST_PID
    ip link add a0 type veth peer name a1
    ip link set a0 master br0
    ip link set a0 up
    ip link set a1 netns "$ATTACKER_NS_PID"
    on_attacker ip link set lo up
    on_attacker ip addr add 10.77.0.3/24 dev a1
    on_attacker ip link set a1 up
    on_attacker ip route add default dev a1
}
on_attacker() { nsenter --net="/proc/$ATTACKER_NS_PID/ns/net" -- "$@"; }
forger() { on_attacker "$bin/ringcast-callforger" "$@"; }

# start_keyed_pair <client log> [client settings...]: a new key (in key) for the server and client A, the box,
# the server, and client A as the only client on the client host (so datagrams sent to its address all reach it).
start_keyed_pair() {
    key=$(new_key)
    start_box
    mkdir -p "$tmp/server"
    write_key "$tmp/server/Ringcast_Server.key" "$key"
    start_server
    client_folder a
    write_key "$tmp/a/Ringcast_Client.key" "$key"
    start_client a "$@"
}

# ---- scenarios ----

case "$scenario" in
signed-road)
    # A server with a key; client A with the same key, client B without one (an older installation).
    key=$(new_key)
    start_box
    mkdir -p "$tmp/server"
    write_key "$tmp/server/Ringcast_Server.key" "$key"
    start_server "debug=1"
    expect_line "$tmp/server.log" 'Schlüssel geladen: die Anrufe werden signiert\.'
    client_folder a
    # The client gets the key without blanks, as pasted from elsewhere; both forms are the same key.
    write_key "$tmp/a/Ringcast_Client.key" "$(tr -d ' ' <<<"$key")"
    start_client a a "debug=1"
    expect_line "$tmp/a.log" 'Schlüssel geladen: nur signierte Anrufe werden angezeigt\.'
    start_client b b
    ring_known
    expect_alarms "$tmp/a.log" 1
    expect_alarms "$tmp/b.log" 1
    expect_call "$tmp/a.log" 0301234567 'Erika Mustermann'
    expect_call "$tmp/b.log" 0301234567 'Erika Mustermann'
    expect_no_line "$tmp/a.log" "$ANY_DROP" 0
    [ -z "$(problem_lines "$tmp/a.log")" ] || e2e_fail "client A reported: $(problem_lines "$tmp/a.log")"
    [ -z "$(problem_lines "$tmp/server.log")" ] || e2e_fail "the server reported: $(problem_lines "$tmp/server.log")"
    check_no_key_leak
    ;;
attacker)
    add_attacker_host


    start_keyed_pair a "debug=1"

    # The attacker records the real calls from the network while two of them ring.
    e2e_on_host_bg "$ATTACKER_NS_PID" "$bin/ringcast-callforger" capture --port 2727 --count 2 --seconds 30 \
        --out "$tmp/captured" >"$tmp/capture.out" 2>&1 </dev/null
    capture_pid=$!
    expect_line "$tmp/capture.out" '^listening$'
    ring_known
    expect_count "$tmp/a.log" "$E2E_ALARM" 1
    ring --from 0897654321 --from-type national --to 4711
    expect_count "$tmp/a.log" "$E2E_ALARM" 2
    wait "$capture_pid" || e2e_fail "the attacker did not record both calls: $(cat "$tmp/capture.out")"
    grep -qx 'captured 2' "$tmp/capture.out" || e2e_fail "capture: $(cat "$tmp/capture.out")"

    # 1000 forged calls with tokens the client accepts: 250 each without a signature, with a made-up one,
    # signed with a key of the attacker's own, and the recorded real ones with caller and name changed.
    forger forge --to 10.77.0.2:2727 --count 250 --kind unsigned | grep -qx 'sent 250'
    forger forge --to 10.77.0.2:2727 --count 250 --kind random-signature | grep -qx 'sent 250'
    forger forge --to 10.77.0.2:2727 --count 250 --kind wrong-key | grep -qx 'sent 250'
    forger tamper --to 10.77.0.2:2727 --in "$tmp/captured" --count 125 | grep -qx 'sent 250'
    expect_count "$tmp/a.log" "$DROP_UNSIGNED" 1000 20
    # The recorded real calls, each sent again 100 times while their tokens are still valid.
    forger replay --to 10.77.0.2:2727 --in "$tmp/captured" --times 100 | grep -qx 'sent 200'
    expect_count "$tmp/a.log" "$DROP_REPEAT" 200 20

    # Only the two real calls were shown; the tokens were all accepted, so it was the key that kept them
    # out, and the receiver lost nothing on the way.
    expect_alarms "$tmp/a.log" 2
    expect_no_line "$tmp/a.log" 'Mallory|0309999999|Token war fehlerhaft|Warteschlange voll' 0
    # The client is still there for the next real call.
    ring_known
    expect_alarms "$tmp/a.log" 3
    expect_call "$tmp/a.log" 0301234567 'Erika Mustermann'
    check_no_key_leak
    ;;
flood)
    # While the popup of a real call is open, the attacker floods the client with 1,500 datagrams of one octet,
    # 500 unsigned calls and 500 signed with a key of its own: more than the calls that may wait behind the
    # popup. None of that may push out the three real calls that ring meanwhile.
    add_attacker_host
    start_keyed_pair a "popup_aktivieren=1" "popups_schliessen=1" "popups_timeout=10"
    ring_known
    expect_count "$tmp/a.log" "$E2E_ALARM" 1
    forger forge --to 10.77.0.2:2727 --count 1500 --kind junk | grep -qx 'sent 1500'
    forger forge --to 10.77.0.2:2727 --count 500 --kind unsigned | grep -qx 'sent 500'
    forger forge --to 10.77.0.2:2727 --count 500 --kind wrong-key | grep -qx 'sent 500'
    for caller in 0301111111 0302222222 0303333333; do
        ring --from "$caller" --from-type national --to 4711
    done
    # All of it must have come while the first popup was still open, or the test proves nothing.
    expect_alarms "$tmp/a.log" 1
    # The first popup closes after its time; the three calls follow one by one (each closes after its own).
    expect_count "$tmp/a.log" "$E2E_ALARM" 2 30
    expect_call "$tmp/a.log" 0301111111 'Diese Rufnummer ist unbekannt.'
    expect_count "$tmp/a.log" "$E2E_ALARM" 4 40
    expect_call "$tmp/a.log" 0303333333 'Diese Rufnummer ist unbekannt.'
    expect_no_line "$tmp/a.log" 'Mallory|0309999999|Warteschlange voll|verworfen' 0
    check_no_key_leak
    ;;
replay-restart)
    # The attacker records a real call, waits until the client has been started again (a reboot, an update)
    # and sends the recording while its token is still valid: the client remembers what it showed.
    add_attacker_host
    start_keyed_pair a1 "debug=1"
    a_pid=$CLIENT_PID
    on_attacker "$bin/ringcast-callforger" capture --port 2727 --count 1 --seconds 30 --out "$tmp/captured" \
        >"$tmp/capture.out" 2>&1 </dev/null &
    capture_pid=$!
    e2e_track "$capture_pid"
    expect_line "$tmp/capture.out" '^listening$'
    ring_known
    expect_alarms "$tmp/a1.log" 1
    wait "$capture_pid" || e2e_fail "the attacker did not record the call: $(cat "$tmp/capture.out")"
    stop_program "$a_pid"
    start_client a a2 "debug=1"
    forger replay --to 10.77.0.2:2727 --in "$tmp/captured" --times 3 | grep -qx 'sent 3'
    expect_count "$tmp/a2.log" "$DROP_REPEAT" 3
    expect_alarms "$tmp/a2.log" 0
    # The next real call is shown as ever.
    ring_known
    expect_alarms "$tmp/a2.log" 1
    check_no_key_leak
    ;;
dangling-key)
    # Both key files are links to a shared key that is not there (the share did not mount). That is no "no
    # key": the server says so once and sends unsigned; the client says so once and shows nothing, not even
    # the attacker's unsigned call.
    add_attacker_host
    start_box
    mkdir -p "$tmp/server"
    ln -s /nonexistent/share/ringcast.key "$tmp/server/Ringcast_Server.key"
    start_server
    client_folder a
    ln -s /nonexistent/share/ringcast.key "$tmp/a/Ringcast_Client.key"
    start_client a a "debug=1"
    problems=$(problem_lines "$tmp/server.log")
    [ "$(wc -l <<<"$problems")" = 1 ] && grep -qF 'Ringcast_Server.key' <<<"$problems" &&
        grep -qF 'Die Anrufe werden unsigniert gesendet.' <<<"$problems" ||
        e2e_fail "the server must report its key file once: $problems"
    problems=$(problem_lines "$tmp/a.log")
    [ "$(wc -l <<<"$problems")" = 1 ] && grep -qF 'Ringcast_Client.key' <<<"$problems" &&
        grep -qF 'Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf angezeigt.' <<<"$problems" ||
        e2e_fail "the client must report its key file once: $problems"
    forger forge --to 10.77.0.2:2727 --count 1 --kind unsigned | grep -qx 'sent 1'
    ring_known
    expect_count "$tmp/a.log" "$DROP_UNUSABLE" 2
    expect_alarms "$tmp/a.log" 0
    ;;
bad-key)
    # The server's key file may be read by others: it says so once and sends unsigned, so a client with the
    # key drops the call while one without a key shows it. Client C's key file has a key of the wrong length:
    # it says so once and shows nothing.
    key=$(new_key)
    short_key=$(tr -d ' ' <<<"$key" | cut -c 1-50)
    start_box
    mkdir -p "$tmp/server"
    write_key "$tmp/server/Ringcast_Server.key" "$key"
    chmod 0644 "$tmp/server/Ringcast_Server.key"
    start_server "debug=1"
    client_folder a
    write_key "$tmp/a/Ringcast_Client.key" "$key"
    start_client a a "debug=1"
    start_client b b
    client_folder c
    write_key "$tmp/c/Ringcast_Client.key" "$short_key"
    start_client c c "debug=1"

    problems=$(problem_lines "$tmp/server.log")
    [ "$(problem_lines "$tmp/server.log" | wc -l)" = 1 ] ||
        e2e_fail "the server must report one problem, it reported: $problems"
    grep -qF "Ringcast_Server.key\" ist auch für andere Benutzer zugänglich (Rechte 0644)" <<<"$problems" ||
        e2e_fail "the server's problem line does not name the file's access rights: $problems"
    grep -qF 'Die Anrufe werden unsigniert gesendet.' <<<"$problems" ||
        e2e_fail "the server's problem line does not say that it sends unsigned: $problems"
    problems=$(problem_lines "$tmp/c.log")
    [ "$(problem_lines "$tmp/c.log" | wc -l)" = 1 ] || e2e_fail "client C must report one problem, it reported: $problems"
    grep -qF 'Ringcast_Client.key" enthält keinen gültigen Schlüssel: er muss genau 52 Zeichen lang sein, gefunden wurden 50.' <<<"$problems" ||
        e2e_fail "client C's problem line does not name the key's length: $problems"
    grep -qF 'Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf angezeigt.' <<<"$problems" ||
        e2e_fail "client C's problem line does not say that no call is shown: $problems"

    ring_known
    expect_alarms "$tmp/b.log" 1
    expect_call "$tmp/b.log" 0301234567 'Erika Mustermann'
    expect_count "$tmp/a.log" "$DROP_UNSIGNED" 1
    expect_count "$tmp/c.log" "$DROP_UNUSABLE" 1
    expect_alarms "$tmp/a.log" 0
    expect_alarms "$tmp/c.log" 0
    # A call does not repeat the start-up reports.
    [ "$(problem_lines "$tmp/server.log" | wc -l)" = 1 ] || e2e_fail "the server repeated its problem"
    [ "$(problem_lines "$tmp/c.log" | wc -l)" = 1 ] || e2e_fail "client C repeated its problem"
    check_no_key_leak
    ;;
key-swap)
    # Clients A (key 1) and B (key 2). The server starts with key 1; its key file is then replaced by key 2
    # between two starts, and A's file too while A runs: A goes on with the key it loaded until it starts again.
    key1=$(new_key)
    key2=$(new_key)
    start_box
    mkdir -p "$tmp/server"
    write_key "$tmp/server/Ringcast_Server.key" "$key1"
    start_server
    client_folder a
    write_key "$tmp/a/Ringcast_Client.key" "$key1"
    start_client a a1 "debug=1"
    a_pid=$CLIENT_PID
    client_folder b
    write_key "$tmp/b/Ringcast_Client.key" "$key2"
    start_client b b "debug=1"
    ring_known
    expect_alarms "$tmp/a1.log" 1
    expect_count "$tmp/b.log" "$DROP_UNSIGNED" 1
    expect_alarms "$tmp/b.log" 0

    swap_key "$tmp/a/Ringcast_Client.key" "$key2"
    stop_program "$SERVER_PID"
    mv "$tmp/server.log" "$tmp/server-key1.log"
    swap_key "$tmp/server/Ringcast_Server.key" "$key2"
    start_server
    ring_known
    expect_alarms "$tmp/b.log" 1
    expect_call "$tmp/b.log" 0301234567 'Erika Mustermann'
    expect_count "$tmp/a1.log" "$DROP_UNSIGNED" 1
    expect_alarms "$tmp/a1.log" 1

    # Started again, A reads key 2 and shows the next call like B.
    stop_program "$a_pid"
    start_client a a2 "debug=1"
    ring_known
    expect_alarms "$tmp/a2.log" 1
    expect_alarms "$tmp/b.log" 2
    expect_no_line "$tmp/a2.log" "$ANY_DROP" 0
    check_no_key_leak
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
