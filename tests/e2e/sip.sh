#!/usr/bin/env bash
# Calls from a telephone system over SIP, end to end with the real programs: Debian's kamailio plays the
# telephone system (registrar and forking proxy, digest authentication) on a host of its own, SIPp plays the
# callers and a second telephone, Ringcast_Server registers there as extension 100 and announces what rings,
# Ringcast_Client on a second host shows it. All of it runs in private network namespaces of this script's own.
#   usage: sip.sh <bin folder> <scenario>
# Scenarios: known-caller, withheld, dialled-separators, msn-filter, wrong-password, stranger, forged, flood,
# zero-grant, call-ended
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"
scenarios=$here/sip
library_scenarios=$here/../sip/scenarios

# ---- building blocks ----

# The telephone system's own host (10.79.0.2), joined to the server host (10.79.0.1) by a cable of its own.
PBX=10.79.0.2
e2e_new_host
PBX_NS_PID=$E2E_HOST_PID
e2e_link_host "$PBX_NS_PID" p0 p1 10.79.0.1 "$PBX"
on_pbx() { nsenter --net="/proc/$PBX_NS_PID/ns/net" -- "$@"; }

start_pbx() { e2e_start_kamailio "$PBX_NS_PID" "$PBX" "$tmp/kamailio.log"; }

# sipp_on <host> <name> <scenario file> [sipp options...]: one SIPp run to its end (30 s at most); fails the
# scenario when SIPp saw anything but what its scenario expects.
sipp_on() {
    local host=$1 name=$2 file=$3
    shift 3
    local ip=$PBX
    [ "$host" = client ] && ip=10.77.0.2
    if ! nsenter --net="/proc/$([ "$host" = client ] && echo "$CLIENT_NS_PID" || echo "$PBX_NS_PID")/ns/net" -- \
        timeout 30 sipp -sf "$file" -i "$ip" -p 5080 -m 1 -nostdin -bind_local -trace_err \
        -error_file "$tmp/$name-errors.log" -timeout 20s -timeout_error "$@" >"$tmp/$name.out" 2>&1 </dev/null; then
        e2e_fail "SIPp $name: $(cat "$tmp/$name-errors.log" 2>/dev/null | tail -n 30)"
    fi
}

# ring <name> <caller> <display name> <dialled number> [ring ms]: a caller on the telephone system's host rings
# extension 100 for the dialled number and hangs up while it rings (missed).
ring() {
    sipp_on pbx "$1" "$scenarios/ring_cancel.xml" "$PBX:5060" -r 1 -d "${5:-400}" \
        -key to 100 -key from "$2" -key name "$3" -key msn "$4"
}

# start_server [settings lines...]: the server with the telephone system as its source and the password in
# its own file; waits for the registration.
SERVER_PASSWORD=geheim
start_server() {
    mkdir -p "$tmp/server"
    (
        umask 077
        printf '%s\n' "$SERVER_PASSWORD" >"$tmp/server/Ringcast_Server.sippw"
    )
    e2e_start_server "$bin" "$@" "[anrufquelle]" "quelle=sip" "[sip]" "registrar=$PBX" "benutzer=100"
}
registered() { expect_line "$tmp/server.log" "< SIP-Anmeldung erfolgreich: 100@$PBX\$" 20; }

# The address and port the server registered (from its debug line), as CONTACT_ADDRESS and CONTACT_PORT.
contact_of_server() {
    local contact
    contact=$(e2e_wait_for "$tmp/server.log" 'SIP-Kontakt sip:100@[0-9.]+:[0-9]+;' 10) || e2e_fail "no contact line"
    CONTACT_PORT=$(sed -E 's/.*SIP-Kontakt sip:100@[0-9.]+:([0-9]+);.*/\1/' <<<"$contact")
    CONTACT_ADDRESS=$(sed -E 's/.*SIP-Kontakt sip:100@([0-9.]+):.*/\1/' <<<"$contact")
}

start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
}

expect_announced() {
    local block want
    block=$(announced "$1")
    shift
    for want in "$@"; do
        grep -qx -- "$want" <<<"$block" || e2e_fail "'$want' missing: $block"
    done
}

# ---- scenarios ----

case "$scenario" in
known-caller)
    start_pbx
    start_server
    registered
    start_client
    # The phone book's name wins over the name the telephone system sends.
    ring known 0301234567 "Zentrale" 100
    expect_alarms "$tmp/client.log" 1
    expect_announced "$tmp/client.log" 'Anruf auf 100' 'Anruf von 0301234567' 'Anruftyp telephony' \
        'Erika Mustermann'
    expect_line "$tmp/server.log" '\] Anruf auf 100 von 0301234567\.$'
    # A caller the phone book does not know: the telephone system's directory names him.
    ring unknown +49891234 "Empfang Süd" 100
    expect_alarms "$tmp/client.log" 2
    grep -A7 -F "$E2E_ALARM" "$tmp/client.log" | sed -E 's/^\[[0-9.]+ [0-9:]+\] ?//' | tail -n 8 >"$tmp/second"
    grep -qx 'Anruf von +49891234' "$tmp/second" || e2e_fail "caller missing: $(cat "$tmp/second")"
    grep -qx 'Empfang Süd' "$tmp/second" || e2e_fail "the telephone system's name missing: $(cat "$tmp/second")"
    # Switched off with the program: the server unregisters (Expires 0) before it ends.
    stop_program "$SERVER_PID"
    ;;
withheld)
    start_pbx
    start_server
    registered
    start_client
    ring withheld anonymous "Anonymous" 100
    expect_alarms "$tmp/client.log" 1
    expect_announced "$tmp/client.log" 'Anruf auf 100' 'Anruf von '
    ;;
dialled-separators)
    start_pbx
    start_server
    registered
    start_client
    # A caller dials a number that holds the datagram's separator in escaped form: it must not turn into
    # fields of its own (another caller's number, a name of its choosing) on any client.
    ring forged 0301234567 "" '100%3B%2B4930999888%3Btelephony%3BHausbank'
    expect_alarms "$tmp/client.log" 1
    expect_announced "$tmp/client.log" 'Anruf auf ' 'Anruf von 0301234567' 'Anruftyp telephony' \
        'Erika Mustermann'
    ! grep -q 'Hausbank\|4930999888' "$tmp/client.log" || e2e_fail "the dialled text reached the client"
    expect_line "$tmp/server.log" '\] Anruf auf  von 0301234567\.$'
    ;;
msn-filter)
    start_pbx
    mkdir -p "$tmp/server"
    printf '4711\r\n' >"$tmp/server/Ringcast_Server.msn"
    start_server "nur_bestimmte_msns=1"
    registered
    start_client
    ring other 0301234567 "" 4712
    ring listed 0309999999 "" 4711
    expect_alarms "$tmp/client.log" 1
    expect_announced "$tmp/client.log" 'Anruf auf 4711' 'Anruf von 0309999999'
    ;;
wrong-password)
    start_pbx
    SERVER_PASSWORD=falsch
    start_server "debug=1"
    # Automatic activation keeps trying: one line, then quiet attempts (debug mode tells them) with waits
    # of 1, 2, 4 s: a storm would show as many of them.
    expect_line "$tmp/server.log" '! SIP-Anmeldung fehlgeschlagen: 401 Unauthorized$' 20
    sleep 4
    [ "$(count_lines "$tmp/server.log" '! SIP-Anmeldung')" = 1 ] ||
        e2e_fail "a wrong password must give one line: $(grep -F 'SIP' "$tmp/server.log")"
    retries=$(count_lines "$tmp/server.log" 'SIP-Anmeldung bei .* nicht möglich')
    [ "$retries" -ge 1 ] && [ "$retries" -le 3 ] ||
        e2e_fail "$retries quiet attempts in 4 s: $(grep -F 'SIP' "$tmp/server.log")"
    ! grep -q falsch "$tmp/server.log" || e2e_fail "the password reached the log"
    [ "$(count_lines "$tmp/server.log" '< SIP-Anmeldung erfolgreich')" = 0 ] || e2e_fail "registered anyway"
    ;;
stranger)
    start_pbx
    start_server "debug=1"
    registered
    start_client
    contact_of_server
    # From the client's host, straight to the server's SIP port: refused, and nothing announced.
    sipp_on client stranger "$library_scenarios/invite_refused.xml" "$CONTACT_ADDRESS:$CONTACT_PORT" \
        -key to 100 -key ruri_params ""
    expect_line "$tmp/server.log" 'SIP-Anruf abgewiesen \(403\)' 5
    expect_no_line "$tmp/client.log" 'ANRUF' 1
    # The telephone system's own calls still come through.
    ring real 0301234567 "" 100
    expect_alarms "$tmp/client.log" 1
    ;;
forged)
    start_pbx
    start_server "debug=1"
    registered
    start_client
    contact_of_server
    # From the telephone system's own address, another port: a well-formed INVITE that lacks the token of
    # the server's registration is refused like a stranger's.
    sipp_on pbx forged "$library_scenarios/invite_refused.xml" "$CONTACT_ADDRESS:$CONTACT_PORT" -key to 100 \
        -key ruri_params ""
    # From its very address and port 5060 (a raw socket: kamailio holds that port).
    on_pbx python3 - "$CONTACT_ADDRESS" "$CONTACT_PORT" <<'PY' || e2e_fail "forging failed"
import socket, struct, sys
address, port = sys.argv[1], int(sys.argv[2])
here = "10.79.0.2:5060"
invite = ("INVITE sip:100@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-forged\r\n"
          "From: \"Gef\u00e4lscht\" <sip:0300000000@10.79.0.2>;tag=forged\r\nTo: <sip:100@10.79.0.2>\r\n"
          "Call-ID: forged-1\r\nCSeq: 1 INVITE\r\nContact: <sip:0300000000@%s>\r\nMax-Forwards: 69\r\n"
          "Content-Length: 0\r\n\r\n" % (address, port, here, here)).encode("utf-8")
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.bind(("10.79.0.2", 0))
raw.sendto(struct.pack("!HHHH", 5060, port, 8 + len(invite), 0) + invite, (address, 0))
PY
    expect_count "$tmp/server.log" 'SIP-Anruf abgewiesen \(403\), ihm fehlt das Kennzeichen' 2 5
    [ "$(count_lines "$tmp/server.log" '\] ! SIP-Anruf abgewiesen \(403\): ihm fehlt das Kennzeichen')" = 1 ] ||
        e2e_fail "the missing token must be told once: $(grep -F 'Kennzeichen' "$tmp/server.log")"
    expect_no_line "$tmp/client.log" 'ANRUF' 1
    # What the telephone system forwards carries the token: its calls still come through.
    ring real 0301234567 "" 100
    expect_alarms "$tmp/client.log" 1
    expect_announced "$tmp/client.log" 'Anruf von 0301234567'
    ;;
flood)
    start_pbx
    start_server "debug=1"
    registered
    start_client
    # One caller rings 1,500 times through the telephone system within three seconds, each call ringing ten
    # seconds: more at once than the server keeps. (Its calls that had to make room find no transaction
    # when cancelled; this SIPp is stopped, not waited for.)
    e2e_on_host_bg "$PBX_NS_PID" sipp -sf "$library_scenarios/call_cancel.xml" "$PBX:5060" -i "$PBX" -p 5090 \
        -m 1500 -r 500 -l 2000 -d 10000 -nostdin -bind_local -key to 100 -key from 0301234567 -key name Flut \
        -key ruri_params "" >"$tmp/flood.out" 2>&1 </dev/null
    expect_line "$tmp/server.log" 'Zu viele gleichzeitige SIP-Anrufe' 20
    # Someone else calls meanwhile: announced, and the cancel answered with 487 (SIPp checks it).
    ring genuine 0309999999 "" 100
    expect_line "$tmp/server.log" 'Anruf auf MSN 100 von 0309999999 mit Typ' 5
    # The flood is one line with its count once it is over; a handful of its calls were announced.
    expect_line "$tmp/server.log" '! [0-9]+ SIP-Anrufe in [0-9]+ s nicht gemeldet: zu viele auf einmal\.$' 30
    flood_line=$(grep -E '! [0-9]+ SIP-Anrufe in' "$tmp/server.log")
    held=$(sed -E 's/.*! ([0-9]+) SIP-Anrufe in.*/\1/' <<<"$flood_line")
    announced_flood=$(count_lines "$tmp/server.log" 'Anruf auf MSN 100 von 0301234567 mit Typ')
    [ "$announced_flood" -le 5 ] || e2e_fail "$announced_flood calls of the flood announced"
    [ $((held + announced_flood)) = 1500 ] || e2e_fail "$held held back and $announced_flood announced of 1500"
    [ "$(count_lines "$tmp/server.log" '\] ! ')" = 1 ] ||
        e2e_fail "one line for the flood expected: $(grep -F '] ! ' "$tmp/server.log")"
    expect_alarms "$tmp/client.log" $((announced_flood + 1))
    ;;
zero-grant)
    # A telephone system that answers every REGISTER with 200 OK but keeps the contact for 0 s.
    cat >"$tmp/registrar.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5060))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(8192)
    lines = data.decode("utf-8", "replace").split("\r\n")
    if not lines[0].startswith("REGISTER "):
        continue
    print("REGISTER", flush=True)
    answer = ["SIP/2.0 200 OK"]
    for line in lines[1:]:
        if line == "":
            break
        name = line.split(":", 1)[0].lower()
        if name in ("via", "from", "call-id", "cseq"):
            answer.append(line)
        elif name == "to":
            answer.append(line + ";tag=zero")
        elif name == "contact":
            answer.append(line[: line.index(">") + 1] + ";expires=0")
    answer += ["Expires: 0", "Content-Length: 0", "", ""]
    s.sendto("\r\n".join(answer).encode(), peer)
PY
    e2e_on_host_bg "$PBX_NS_PID" python3 -u "$tmp/registrar.py" "$PBX" >"$tmp/registrar.log" 2>&1 </dev/null
    expect_line "$tmp/registrar.log" '^listening' 5
    start_server "debug=1"
    # Not registered, said once; then the reconnect policy's waits (1, 2, 4 s), not a REGISTER every 0.5 s.
    expect_line "$tmp/server.log" '! SIP-Anmeldung fehlgeschlagen: die Telefonanlage hat die Anmeldung für 0 s angenommen$' 20
    since=$(count_lines "$tmp/registrar.log" '^REGISTER')
    sleep 4 # a rate is measured over a time
    more=$(($(count_lines "$tmp/registrar.log" '^REGISTER') - since))
    [ "$more" -ge 1 ] && [ "$more" -le 3 ] || e2e_fail "$more REGISTERs in 4 s"
    [ "$(count_lines "$tmp/server.log" '< SIP-Anmeldung erfolgreich')" = 0 ] || e2e_fail "shown as registered"
    [ "$(count_lines "$tmp/server.log" '! SIP-Anmeldung')" = 1 ] || e2e_fail "more than one line for it"
    ;;
call-ended)
    start_pbx
    {
        echo "user root"
        echo "log_dest stderr"
        echo "log_type all"
        echo "listener 1883 127.0.0.1"
        echo "allow_anonymous true"
        echo "persistence false"
    } >"$tmp/broker.conf"
    mosquitto -c "$tmp/broker.conf" >"$tmp/broker.log" 2>&1 </dev/null &
    e2e_track $!
    expect_line "$tmp/broker.log" 'mosquitto version .* running' 5
    mosquitto_sub -h 127.0.0.1 -i watcher -v -t 'ringcast/buero/call' >"$tmp/sub.out" 2>"$tmp/sub.err" </dev/null &
    e2e_track $!
    expect_line "$tmp/broker.log" 'Received SUBSCRIBE from watcher' 5
    start_server "debug=1" "[mqtt]" "aktiv=1" "name=buero" "broker=127.0.0.1:1883"
    registered
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden' 10
    start_client
    # The caller gives up before anyone answers.
    ring missed 0309999 "" 100 800
    # A second telephone of extension 100 picks the call up: our branch is cancelled with cause 200. (It
    # registers only now: once it has ended, the registrar would wait for its dead contact.)
    nsenter --net="/proc/$PBX_NS_PID/ns/net" -- timeout 30 sipp -sf "$library_scenarios/phone_register.xml" \
        "$PBX:5060" -i "$PBX" -p 5070 -m 1 -nostdin -bind_local -trace_err -error_file "$tmp/reg-errors.log" \
        >"$tmp/phone-register.out" 2>&1 </dev/null || e2e_fail "registering the phone: $(cat "$tmp/reg-errors.log")"
    nsenter --net="/proc/$PBX_NS_PID/ns/net" -- timeout 30 sipp -sf "$library_scenarios/phone_answer.xml" \
        -i "$PBX" -p 5070 -m 1 -nostdin -bind_local -trace_err -error_file "$tmp/phone-errors.log" \
        >"$tmp/phone.out" 2>&1 </dev/null &
    phone=$!
    e2e_track "$phone"
    sipp_on pbx answered "$library_scenarios/call_answered.xml" "$PBX:5060" -key to 100 -key from 0301234567 \
        -key name "Erika"
    wait "$phone" || e2e_fail "the second telephone: $(cat "$tmp/phone-errors.log" 2>/dev/null)"
    expect_count "$tmp/sub.out" '"event_type":"call_ended"' 2 10
    python3 - "$tmp/sub.out" <<'PY' || e2e_fail "broker messages: $(cat "$tmp/sub.out")"
import json, sys
messages = [json.loads(line.split(" ", 1)[1]) for line in open(sys.argv[1], encoding="utf-8")]
kinds = [(m["event_type"], m.get("caller")) for m in messages]
assert kinds == [("incoming_call", "0309999"), ("call_ended", "0309999"),
                 ("incoming_call", "0301234567"), ("call_ended", "0301234567")], kinds
missed, answered = messages[1], messages[3]
assert missed["outcome"] == "missed", missed
assert answered["outcome"] == "answered_elsewhere", answered
# The end names the caller as the call's start did.
assert [m["name"] for m in messages] == ["", "", "Erika Mustermann", "Erika Mustermann"], messages
for end in (missed, answered):
    assert end["msn"] == "100" and end["source"] == "sip", end
    assert isinstance(end["duration"], int) and 0 <= end["duration"] <= 5, end
PY
    # One datagram per call: the end of a call never reaches the clients as a second one.
    expect_alarms "$tmp/client.log" 2
    expect_line "$tmp/server.log" 'Anruf auf MSN 100 von 0301234567 beendet: anderswo angenommen nach '
    expect_line "$tmp/server.log" 'Anruf auf MSN 100 von 0309999 beendet: nicht angenommen nach '
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
echo "ok: sip $scenario"
