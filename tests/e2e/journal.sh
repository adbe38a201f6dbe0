#!/usr/bin/env bash
# The client's call journal end to end: the real Ringcast_Client on the client host of private network
# namespaces (see lib.sh), calls sent to it by ringcast-callforger from the other host, and Debian's sqlite3
# program as another program that holds the journal or owns the file the journal's name points at.
#   usage: journal.sh <bin folder> <scenario>
# Scenarios: held, foreign, expired, outcome
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"
command -v sqlite3 >/dev/null || e2e_fail "sqlite3 is missing (scripts/setup --for test installs it)"

db=$tmp/client/Ringcast_Client.db

# The client with popups off: each call it announces is one alarm block in its log.
start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    CLIENT_PID=$!
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
}

# send_calls <n>: n calls that the client (without a key) accepts, all at once.
send_calls() {
    "$bin/ringcast-callforger" forge --to 10.77.0.2:2727 --count "$1" --kind unsigned | grep -qx "sent $1" ||
        e2e_fail "the calls were not sent"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_alarms <n> <seconds>: waits until the client announced n calls; prints how long that took (ms).
wait_alarms() {
    local want=$1 started deadline
    started=$(now_ms)
    deadline=$((started + $2 * 1000))
    while [ "$(alarms "$tmp/client.log")" -lt "$want" ]; do
        [ "$(now_ms)" -lt "$deadline" ] || e2e_fail "$(alarms "$tmp/client.log") of $want calls announced after $2 s"
        sleep 0.02
    done
    echo $(($(now_ms) - started))
}

rows() { sqlite3 "$db" 'SELECT count(*) FROM calls'; }

# The two header bytes that tell SQLite's rollback journal (1 1) from WAL (2 2).
header_modes() { od -An -tu1 -j18 -N2 "$1" | tr -s ' ' | sed 's/^ //'; }

# The broker for the outcome scenario on the server host, reachable from the client's (10.77.0.1).
start_broker() {
    printf '%s\n' "user root" "log_dest stderr" "log_type all" "connection_messages true" \
        "listener 1883 0.0.0.0" "allow_anonymous true" "persistence false" >"$tmp/broker.conf"
    mosquitto -c "$tmp/broker.conf" >"$tmp/broker.log" 2>&1 </dev/null &
    e2e_track $!
    expect_line "$tmp/broker.log" 'mosquitto version .* running' 5
}
outcomes() { sqlite3 "$db" "SELECT caller || ':' || outcome FROM calls ORDER BY id" | tr '\n' ' '; }
# Every column of every call but the outcome, to see that nothing else changes.
rest_of_calls() { sqlite3 "$db" 'SELECT id, received, stamp, msn, caller, type, name, via, seen FROM calls ORDER BY id'; }
# forged_end <outcome> <caller>: a call_ended message of nobody's, straight to the broker.
forged_end() {
    mosquitto_pub -h 127.0.0.1 -q 1 -t ringcast/buero/call -m "$(python3 -c '
import json, sys
print(json.dumps({"event_type": "call_ended", "outcome": sys.argv[1], "caller": sys.argv[2], "name": "x",
                  "msn": "4711", "duration": 1, "time": "2027-01-05T02:07:00+01:00", "source": "router"}))
' "$1" "$2")"
}

case "$scenario" in
outcome)
    # The router tells how each call ended, the server publishes it, the client's journal takes it through a
    # real mosquitto: "missed" for a call nobody took, "answered_elsewhere" for one taken at another
    # telephone. Forged ends that name no call of the list, or a call that has its outcome, change nothing.
    start_broker
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --callmonitor 127.0.0.1:0
    e2e_start_server "$bin" "[mqtt]" "aktiv=1" "name=buero" "broker=127.0.0.1:1883" \
        "[anrufquelle]" "quelle=router" "router=127.0.0.1:$LINESIM_CALLMONITOR_PORT"
    expect_line "$tmp/server.log" '< MQTT-Broker verbunden: 127\.0\.0\.1:1883$' 20
    expect_line "$tmp/server.log" '< Anrufmonitor des Routers verbunden: ' 20
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0" "debug=1" \
        "[mqtt]" "aktiv=1" "broker=10.77.0.1:1883"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    CLIENT_PID=$!
    expect_line "$tmp/client.log" '< MQTT-Broker verbunden: 10\.77\.0\.1:1883$' 20
    # The server's subscription (Home Assistant's status) and the client's.
    expect_count "$tmp/broker.log" 'Received SUBSCRIBE from ' 2 5
    ctl() { "$bin/ringcast-linesim" "$@" --control "127.0.0.1:$LINESIM_CONTROL_PORT" >/dev/null; }
    ctl ring --from 0301234567 --from-type national --to 4711 --ring-seconds 1
    wait_alarms 1 20 >/dev/null
    ctl ring --from 0309876543 --from-type national --to 4711 --ring-seconds 30
    wait_alarms 2 20 >/dev/null
    ctl answer-elsewhere 2
    deadline=$(($(now_ms) + 20000))
    want="0301234567:missed 0309876543:answered_elsewhere "
    while [ "$(outcomes)" != "$want" ]; do
        [ "$(now_ms)" -lt "$deadline" ] || e2e_fail "outcomes in the journal: $(outcomes)"
        sleep 0.05
    done
    before=$(rest_of_calls)
    forged_end answered_elsewhere 0301234567 # has its outcome already
    forged_end answered_elsewhere 0401111111 # nobody called from there
    forged_end missed "0'; DROP TABLE calls; --"
    # Said once in debug mode, not once per forged end.
    expect_count "$tmp/client.log" 'Anrufende ohne passenden Anruf in der Anrufliste verworfen' 1 10
    [ "$(outcomes)" = "$want" ] || e2e_fail "a forged end changed an outcome: $(outcomes)"
    [ "$(rest_of_calls)" = "$before" ] || e2e_fail "a forged end changed a call: $(rest_of_calls)"
    [ "$(alarms "$tmp/client.log")" = 2 ] || e2e_fail "an end was announced as a call"
    # A flood of forged ends (a table of none to fill, but a journal to look up each time): the journal
    # stays as it was, and a real call right after it is announced and takes its outcome.
    python3 -c '
import json
for i in range(3000):
    print(json.dumps({"event_type": "call_ended", "outcome": "answered_elsewhere", "caller": "0301%06d" % i,
                      "name": "x", "msn": "4711", "duration": 1, "time": "2027-01-05T02:07:00+01:00",
                      "source": "router"}))
' | mosquitto_pub -h 127.0.0.1 -q 1 -t ringcast/buero/call -l
    started=$(now_ms)
    ctl ring --from 0401234567 --from-type national --to 4711 --ring-seconds 1
    wait_alarms 3 20 >/dev/null
    echo "a call after 3000 forged ends was announced after $(($(now_ms) - started)) ms"
    want="${want}0401234567:missed "
    deadline=$(($(now_ms) + 20000))
    while [ "$(outcomes)" != "$want" ]; do
        [ "$(now_ms)" -lt "$deadline" ] || e2e_fail "outcomes after the flood: $(outcomes)"
        sleep 0.05
    done
    [ "$(sqlite3 "$db" 'SELECT count(*) FROM calls')" = 3 ] || e2e_fail "the flood made calls"
    # The ends come in order, so every forged one was handled before the real call's: nothing else changed.
    [ "$(rest_of_calls | head -n 2)" = "$before" ] || e2e_fail "a forged end changed a call: $(rest_of_calls)"
    [ "$(count_lines "$tmp/client.log" 'Anrufende ohne passenden Anruf')" -le 2 ] ||
        e2e_fail "the flood flooded the log: $(count_lines "$tmp/client.log" 'Anrufende ohne passenden Anruf') lines"
    ;;
held)
    # Another program (sqlite3) holds the journal in an exclusive transaction while calls come in: every
    # call is announced at once, none waits for the journal, and when the program lets go the journal
    # takes all of them.
    start_client
    e2e_wait_file "$db"
    mkfifo "$tmp/sql"
    sqlite3 "$db" <"$tmp/sql" >"$tmp/sqlite.out" 2>&1 &
    SQL_PID=$!
    e2e_track "$SQL_PID"
    exec {sql}>"$tmp/sql"
    printf 'BEGIN EXCLUSIVE;\n' >&"$sql"
    held=0
    for _ in $(seq 200); do
        if ! sqlite3 "$db" 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1; then
            held=1
            break
        fi
        sleep 0.02
    done
    [ $held = 1 ] || e2e_fail "sqlite3 did not take the journal: $(cat "$tmp/sqlite.out")"

    send_calls 50
    took=$(wait_alarms 50 30)
    echo "50 calls announced in $took ms while the journal was held"
    # Waiting out SQLite's busy time (200 ms a call) would take ten seconds here.
    [ "$took" -le 3000 ] || e2e_fail "the calls took $took ms to be announced"
    expect_count "$tmp/client.log" \
        '! Der Anruf konnte nicht in die Anrufliste ".*Ringcast_Client\.db" eingetragen werden: database is locked\. Die Anrufe werden eingetragen, sobald die Anrufliste frei ist\.$' 1 1
    [ "$(rows)" = 0 ] || e2e_fail "calls reached a held journal"

    printf 'ROLLBACK;\n.quit\n' >&"$sql"
    exec {sql}>&-
    wait "$SQL_PID" || e2e_fail "sqlite3 failed: $(cat "$tmp/sqlite.out")"
    expect_line "$tmp/client.log" '< Die Anrufliste ist wieder frei: 50 Anrufe nachgetragen\.$' 5
    [ "$(rows)" = 50 ] || e2e_fail "$(rows) calls in the journal, expected 50"
    [ "$(sqlite3 "$db" "SELECT count(*) FROM calls WHERE caller = '0309999999' AND name = 'Mallory Falsch' AND via = 'UDP'")" = 50 ] ||
        e2e_fail "the journal holds other calls: $(sqlite3 "$db" 'SELECT caller, name, via FROM calls LIMIT 3')"

    # Free again: the next call goes straight in.
    send_calls 1
    wait_alarms 51 10 >/dev/null
    for _ in $(seq 100); do
        [ "$(rows)" = 51 ] && break
        sleep 0.05
    done
    [ "$(rows)" = 51 ] || e2e_fail "the call after the lock did not reach the journal"
    others=$(grep -E '^\[[0-9.]+ [0-9:]+\] ! ' "$tmp/client.log" | grep -vF "$E2E_ALARM" |
        grep -v 'database is locked\. Die Anrufe werden eingetragen' || true)
    [ -z "$others" ] || e2e_fail "problems in the log: $others"
    ;;
expired)
    # A call that waits behind an open popup until its token has run out is refused at its turn: it was
    # never announced, so the journal that took it as it arrived gives it up again.
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "debug=1" "popup_aktivieren=1" \
        "popups_schliessen=1" "popups_timeout=4"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    CLIENT_PID=$!
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
    e2e_wait_file "$db"
    send_calls 1
    wait_alarms 1 10 >/dev/null # its popup stays four seconds
    "$bin/ringcast-callforger" forge --to 10.77.0.2:2727 --count 1 --kind unsigned --fading 1 | grep -qx "sent 1" ||
        e2e_fail "the fading call was not sent"
    # Taken as it arrived, while the popup is still open.
    for _ in $(seq 100); do
        [ "$(rows)" = 2 ] && break
        sleep 0.02
    done
    [ "$(rows)" = 2 ] || e2e_fail "the waiting call did not reach the journal at once: $(rows) rows"
    expect_line "$tmp/client.log" '\] Token war fehlerhaft\.$' 10
    [ "$(alarms "$tmp/client.log")" = 1 ] || e2e_fail "the expired call was announced"
    [ "$(rows)" = 1 ] || e2e_fail "$(rows) calls in the journal, but one was announced"
    [ "$(sqlite3 "$db" 'SELECT count(*) FROM calls WHERE seen = 0')" = 1 ] ||
        e2e_fail "unseen calls in the journal: $(sqlite3 "$db" 'SELECT id, seen FROM calls')"
    ;;
foreign)
    # The journal's name is a symlink to another program's database (one that even sets a user_version):
    # the client says it is no journal, announces calls all the same, and leaves the file byte for byte.
    mkdir -p "$tmp/other" "$tmp/client"
    sqlite3 "$tmp/other/contacts.db" \
        "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES ('Erika'); PRAGMA user_version = 1;"
    before=$(sha256sum <"$tmp/other/contacts.db")
    [ "$(header_modes "$tmp/other/contacts.db")" = "1 1" ] || e2e_fail "sqlite3 made an unexpected file"
    ln -s "$tmp/other/contacts.db" "$db"
    start_client
    expect_count "$tmp/client.log" \
        "! Die Datei \"$db\" ist keine Anrufliste: sie enthält andere Tabellen\$" 1 1
    send_calls 3
    wait_alarms 3 10 >/dev/null
    stop_program "$CLIENT_PID"
    [ "$(header_modes "$tmp/other/contacts.db")" = "1 1" ] || e2e_fail "the other program's database was switched to WAL"
    [ "$(sha256sum <"$tmp/other/contacts.db")" = "$before" ] || e2e_fail "the other program's database was changed"
    [ ! -e "$tmp/other/contacts.db-wal" ] || e2e_fail "a WAL file was left beside the other program's database"
    [ "$(sqlite3 "$tmp/other/contacts.db" 'SELECT name FROM contacts')" = Erika ] || e2e_fail "its data is gone"
    echo "journal $scenario: ok"
    exit 0
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
stop_program "$CLIENT_PID"
echo "journal $scenario: ok"
