#!/usr/bin/env bash
# Desktop notifications end to end: the real server and client in private network namespaces (see lib.sh), the
# client drawing on a private Xvfb display and talking to a private D-Bus session bus of this script's own, with
# Debian's notification daemon (dunst) on it or without any. What the daemon received is read back from its
# history (dunstctl history), what the client logged from its log, which windows it mapped from the X server.
#   usage: notify.sh <bin folder> <scenario>
# Scenarios: mitteilung, beides, bad-setting, no-service, hung-service, no-bus, ablauf, aktion
# RINGCAST_SCREENSHOT_DIR, when set, receives a screenshot of the display with the notifications.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/desktop.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"
e2e_need_desktop_tools
e2e_start_xvfb 1024x768x24
export DISPLAY=$E2E_DISPLAY

# ---- building blocks ----

# The notifications the daemon received, oldest first, as JSON lines {appname, summary, body}; the body as
# the user reads it (the daemon reads markup, so what the client escaped is unescaped here).
received() {
    dunstctl close-all
    sleep 0.2
    dunstctl history | python3 -c '
import html, json, sys
for n in reversed(json.load(sys.stdin)["data"][0]):
    print(json.dumps({"appname": n["appname"]["data"], "summary": n["summary"]["data"],
                      "body": n["body"]["data"], "shown": html.unescape(n["body"]["data"])}))
'
}

# The phone book: a plain name, and one trying markup and entities, with a line break written as "\n".
write_book() {
    {
        printf '"49","30","1234567","Erika Mustermann"\r\n'
        printf '"49","89","7654321","<b>Fett</b> & <i>Co</i> &amp; <a href=x>Link</a>\\nZweite Zeile"\r\n'
    } >"$tmp/book.tel"
    E2E_SERVER_BOOK=$tmp/book.tel
}

start_road() {
    write_book
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    e2e_start_server "$bin"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
}

# start_client <anzeige> [settings lines...]: the client on the client host, drawing on the display, with
# popups that stay until they are closed unless the lines say otherwise. The words of CLIENT_ENV go into its
# environment.
CLIENT_ENV=()
start_client() {
    local display=$1
    shift
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=1" "$@" \
        "[anrufliste]" "anzeige=$display"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" QT_QPA_PLATFORM=xcb "${CLIENT_ENV[@]}" \
        "$tmp/client/Ringcast_Client"
    CLIENT_PID=$!
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
}

ring() {
    "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 0.3 "$@" >/dev/null
}

# Windows of the popup's size (312x308) that the client has on the display (Qt creates the popup's window the
# first time it is shown).
popup_windows() { xwininfo -root -tree 2>/dev/null | grep -c ' 312x308+' || true; }

# Every notification the daemon has had: shown now, waiting, and gone to its history.
notifications_received() {
    local kind total=0
    for kind in displayed waiting history; do
        total=$((total + $(dunstctl count "$kind")))
    done
    echo "$total"
}

# client_clock_fakeable: the client runs on libfaketime's clock, which set_client_clock moves forward
# (monotonic and wall clock alike; a minute or two stays well within the calls' token window). Preloaded into
# the client itself, so that it can still be stopped by its process id.
client_clock_fakeable() {
    local lib
    lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)
    [ -n "$lib" ] || e2e_fail "libfaketime is not installed (scripts/setup --for test installs faketime)"
    echo "+0" >"$tmp/client-clock"
    CLIENT_ENV=("LD_PRELOAD=$lib" "FAKETIME_TIMESTAMP_FILE=$tmp/client-clock" FAKETIME_NO_CACHE=1)
}
set_client_clock() { echo "$1" >"$tmp/client-clock"; }

expect_popup() {
    local _
    for _ in $(seq 100); do
        [ "$(popup_windows)" -ge 1 ] && return 0
        sleep 0.05
    done
    e2e_fail "no popup window appeared"
}

# expect_popups_instead <reason line>: notifications chosen where none can be shown; two calls each get their
# popup (closing itself after a second) and one line gives the reason.
expect_popups_instead() {
    start_road
    start_client mitteilung "popups_schliessen=1" "popups_timeout=1"
    ring --from 0301234567 --from-type national --to 4711
    expect_popup
    ring --from 0401111111 --from-type national --to 4711
    expect_alarms "$tmp/client.log" 2
    expect_count "$tmp/client.log" "$1" 1 1
}

# expect_received <n>: the daemon has had n notifications, and a moment later still n.
expect_received() {
    local deadline=$((SECONDS + 10))
    while [ "$(notifications_received)" -lt "$1" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    sleep 0.5
    [ "$(notifications_received)" = "$1" ] || e2e_fail "dunst has had $(notifications_received) notifications, expected $1"
}

# Every Notify call on the bus, as dbus-monitor prints it, into $tmp/notify-calls; returns once it listens.
watch_notify_calls() {
    dbus-monitor --address "$DBUS_SESSION_BUS_ADDRESS" \
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" >"$tmp/notify-calls" 2>&1 &
    e2e_track $!
    # Listening once it has become a monitor: the bus then takes its name away (NameLost).
    e2e_wait_for "$tmp/notify-calls" 'member=NameLost' 10 >/dev/null && return 0
    e2e_fail "dbus-monitor did not start: $(tail -n 3 "$tmp/notify-calls")"
}

# The client's Notify calls seen so far, one JSON line each: actions, category, expire_timeout.
notify_calls() {
    python3 - "$tmp/notify-calls" <<'PY'
import json, re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
for block in re.split(r"^method call ", text, flags=re.M)[1:]:
    if 'string "Ringcast Client"' not in block:
        continue
    actions = re.search(r"array \[(.*?)\n\s*\]", block, re.S)
    category = re.search(r'string "category"\s+variant\s+string "([^"]*)"', block)
    print(json.dumps({
        "actions": re.findall(r'string "([^"]*)"', actions.group(1)) if actions else [],
        "category": category.group(1) if category else None,
        "expire": int(re.findall(r"^\s*int32 (-?\d+)\s*$", block, re.M)[-1]),
    }, ensure_ascii=False))
PY
}

# expect_notify_call <python expression on n, the last call>: the client's last Notify call satisfies it.
expect_notify_call() {
    local last
    last=$(notify_calls | tail -n 1)
    python3 -c "import json, sys; n = json.loads(sys.argv[1]); sys.exit(0 if ($1) else 1)" "$last" ||
        e2e_fail "the Notify call does not satisfy $1: ${last:-none}"
}

# Whether the client shows its call list window now.
journal_window_shown() {
    local id
    for id in $(xwininfo -root -tree 2>/dev/null | grep -F '"Anrufliste' | awk '{ print $1 }'); do
        xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
    done
    return 1
}

screenshot() {
    [ -n "${RINGCAST_SCREENSHOT_DIR:-}" ] || return 0
    mkdir -p "$RINGCAST_SCREENSHOT_DIR"
    import -display "$DISPLAY" -window root "$RINGCAST_SCREENSHOT_DIR/$1.png"
}

readonly NO_SERVICE='! Keine Desktop-Mitteilung möglich: kein Mitteilungsdienst vorhanden\. Anrufe werden im Fenster angezeigt\.$'
readonly HUNG='! Keine Desktop-Mitteilung möglich: der Mitteilungsdienst antwortet nicht\. Anrufe werden im Fenster angezeigt\.$'
readonly NO_BUS='! Keine Desktop-Mitteilung möglich: keine Verbindung zum D-Bus der Sitzung\. Anrufe werden im Fenster angezeigt\.$'

# ---- scenarios ----

case "$scenario" in
mitteilung)
    # Three calls in a row with popups that would stay open: each becomes a notification at once, no window
    # holds the next one up, and the texts arrive as plain text.
    e2e_start_session_bus
    e2e_start_dunst
    start_road
    start_client mitteilung "popups_schliessen=0"
    ring --from 0301234567 --from-type national --to 4711
    ring --from 0897654321 --from-type national --to 4712
    ring --from 0401111111 --from-type national --to 4711
    expect_displayed 3
    expect_alarms "$tmp/client.log" 3
    screenshot notify-mitteilung
    [ "$(popup_windows)" = 0 ] || e2e_fail "a popup window was shown although notifications were chosen"
    received >"$tmp/received.jsonl"
    python3 - "$tmp/received.jsonl" <<'PY' || e2e_fail "the notifications differ: $(cat "$tmp/received.jsonl")"
import json, sys
got = [json.loads(l) for l in open(sys.argv[1])]
want = [
    "Rufnummer: 0301234567\nName: Erika Mustermann\nMSN: 4711",
    "Rufnummer: 0897654321\nName: <b>Fett</b> & <i>Co</i> &amp; <a href=x>Link</a>\nZweite Zeile\nMSN: 4712",
    "Rufnummer: 0401111111\nMSN: 4711",
]
assert len(got) == 3, got
for n, body in zip(got, want):
    assert n["appname"] == "Ringcast Client", n
    assert n["summary"] == "Neuer Anruf!", n
    assert n["shown"] == body, (n["shown"], body)
# The daemon reads markup: what came with the call must reach it escaped, never as a tag.
assert "<b>" not in got[1]["body"] and "&lt;b&gt;Fett" in got[1]["body"], got[1]["body"]
PY
    expect_no_line "$tmp/client.log" '! Keine Desktop-Mitteilung'
    ;;
beides)
    e2e_start_session_bus
    e2e_start_dunst
    start_road
    start_client beides "popups_schliessen=0"
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    expect_popup
    screenshot notify-beides
    received | grep -q '"summary": "Neuer Anruf!"' || e2e_fail "the notification did not arrive"
    ;;
bad-setting)
    # A value the client does not know (here even markup) is the popup, as before the choice existed.
    e2e_start_session_bus
    e2e_start_dunst
    start_road
    start_client '<b>Mitteilung</b>' "popups_schliessen=1" "popups_timeout=1"
    ring --from 0301234567 --from-type national --to 4711
    expect_popup
    expect_alarms "$tmp/client.log" 1
    [ "$(dunstctl count history)" = 0 ] && [ "$(displayed)" = 0 ] || e2e_fail "a notification was sent"
    expect_no_line "$tmp/client.log" 'Desktop-Mitteilung' 0
    ;;
no-service)
    # A session bus without a notification service: every call gets its popup, one line says why; once a
    # service is there, the next call is a notification again and one line says so.
    e2e_start_session_bus
    expect_popups_instead "$NO_SERVICE"
    e2e_start_dunst
    sleep 1.5 # the second popup closes itself
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    expect_line "$tmp/client.log" '< Desktop-Mitteilungen wieder verfügbar\.$'
    expect_count "$tmp/client.log" "$NO_SERVICE" 1 1
    ;;
hung-service)
    # A notification service that stops answering: the call that meets it waits two seconds at most, then gets
    # its popup. For a minute after that, calls go to their popups without asking the service, so a row of
    # calls costs that wait once (each would wait otherwise: 20 calls, a minute); one line says so. Once the
    # minute is over, the next call asks again and is a notification, and one line says that.
    e2e_start_session_bus
    e2e_start_dunst
    start_road
    client_clock_fakeable
    start_client mitteilung "popups_schliessen=1" "popups_timeout=1"
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    kill -STOP "$DUNST_PID"
    started=$SECONDS
    "$bin/ringcast-linesim" burst --control "127.0.0.1:$LINESIM_CONTROL_PORT" --count 20 --rate 20 \
        --to 4711 --from-prefix 0401 --ring-seconds 0.3 >/dev/null
    expect_popup
    [ $((SECONDS - started)) -le 4 ] || e2e_fail "the first popup came $((SECONDS - started)) s after the call"
    # Each popup stays a second: 20 of them and the one wait take about 22 s; with a wait per call, 60 s.
    expect_count "$tmp/client.log" "$E2E_ALARM" 21 $((started + 30 - SECONDS))
    expect_count "$tmp/client.log" "$HUNG" 1 0
    expect_no_line "$tmp/client.log" 'Desktop-Mitteilungen wieder verfügbar' 0
    # Running again, the daemon takes what waited for it: the call that ran into the time limit, and nothing
    # of the 19 calls after it.
    kill -CONT "$DUNST_PID"
    expect_received 2
    sleep 1.5 # the last popup closes itself
    set_client_clock +70
    ring --from 0301234567 --from-type national --to 4711
    expect_received 3
    expect_line "$tmp/client.log" '< Desktop-Mitteilungen wieder verfügbar\.$'
    expect_count "$tmp/client.log" '< Desktop-Mitteilungen wieder verfügbar' 1 0
    expect_count "$tmp/client.log" "$HUNG" 1 0
    expect_alarms "$tmp/client.log" 22
    ;;
ablauf)
    # A notification goes when the popup would: after the popup time when popups close themselves (dunst
    # closes it), after a minute when they stay until closed (not before: still there after the popup time).
    e2e_start_session_bus
    watch_notify_calls
    e2e_start_dunst
    start_road
    start_client mitteilung "popups_schliessen=1" "popups_timeout=2"
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    expect_notify_call 'n["expire"] == 2000'
    started=$SECONDS
    while [ "$(displayed)" != 0 ] && [ $((SECONDS - started)) -lt 8 ]; do sleep 0.1; done
    [ "$(displayed)" = 0 ] || e2e_fail "the notification did not close itself after 2 s"
    stop_program "$CLIENT_PID"
    start_client mitteilung "popups_schliessen=0" "popups_timeout=2"
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    expect_notify_call 'n["expire"] == 60000'
    sleep 3 # longer than the popup time: it must still be there
    expect_displayed 1 0
    ;;
aktion)
    # Where the service shows actions, the notification offers "Anrufliste öffnen", carries the category of a
    # ringing call, and invoking the action opens the call list window.
    e2e_start_session_bus
    watch_notify_calls
    e2e_start_dunst
    start_road
    start_client mitteilung "popups_schliessen=0"
    ring --from 0301234567 --from-type national --to 4711
    expect_displayed 1
    expect_notify_call 'n["actions"] == ["anrufliste", "Anrufliste öffnen"]'
    expect_notify_call 'n["category"] == "call.incoming"'
    ! journal_window_shown || e2e_fail "the call list window was open before the action"
    # A program on the session bus that is not the service tells of the action: nothing opens.
    for id in 1 2 3 4 5; do
        dbus-send --session --type=signal /org/freedesktop/Notifications \
            org.freedesktop.Notifications.ActionInvoked uint32:$id string:anrufliste
    done
    sleep 1
    ! journal_window_shown || e2e_fail "a signal from another program opened the call list window"
    dunstctl action 0
    for _ in $(seq 100); do
        journal_window_shown && break
        sleep 0.05
    done
    journal_window_shown || e2e_fail "invoking the action did not open the call list window"
    screenshot notify-aktion
    ;;
no-bus)
    # No session bus at all (a client started outside a desktop session).
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus-here
    expect_popups_instead "$NO_BUS"
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
stop_program "$CLIENT_PID"
echo "notify $scenario: ok"
