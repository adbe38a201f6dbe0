#!/usr/bin/env bash
# The options windows under a real window manager (openbox on a private X display), driven with the mouse and
# the keyboard as a user does it: what a window shows when it is opened again is what the program uses.
#   usage: options.sh <bin folder> <scenario>
# Scenarios:
#   client-closebox  the client's port edited in "Optionen", the window closed with its close box: the
#                    receiver listens on the edited port, the settings file keeps the old one, and the
#                    reopened window shows the edited one
#   client-esc       the same, the window left with Esc
#   server-closebox  the server's port edited in its "Optionen", the window closed with its close box: the
#                    reopened window shows the stored port again, and that is where the server sends
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"
command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup installs it)"
e2e_start_xvfb
e2e_start_window_manager
export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb

click() { python3 "$here/xclick.py" "$@"; }
press() { python3 "$here/xpress.py" "$@"; }

# window <WxH>: "X Y" of the client area of the shown window of that size whose title is the program's, once
# the window manager has framed it.
window() {
    local _ line
    for _ in $(seq 200); do
        line=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title" | grep -E " $1\+1\+20 " | head -n 1 || true)
        if [ -n "$line" ]; then
            sed -E 's/.* \+(-?[0-9]+)\+(-?[0-9]+) *$/\1 \2/' <<<"$line"
            return 0
        fi
        sleep 0.05
    done
    e2e_fail "no window of $1 appeared: $(xwininfo -root -tree | grep -F "$title" || true)"
}

# no_window <WxH>: waits until no framed window of that size is shown.
no_window() {
    local _
    for _ in $(seq 200); do
        xwininfo -root -tree 2>/dev/null | grep -F "\"$title" | grep -qE " $1\+1\+20 " || return 0
        sleep 0.05
    done
    e2e_fail "the window of $1 did not close"
}

# menu <main window size> <x of the menu title> <entry>: opens a menu of the main window and takes its
# entry (1 = the first).
menu() {
    local x y
    read -r x y <<<"$(window "$1")"
    click $((x + $2)) $((y + 9))
    sleep 0.4
    local keys=() i
    for i in $(seq "$3"); do keys+=(Down); done
    press "${keys[@]}" Return
}

send_call() {
    "$bin/ringcast-callforger" forge --to "10.77.0.2:$1" --count 1 --kind unsigned | grep -qx "sent 1" ||
        e2e_fail "the call to port $1 was not sent"
}

case "$scenario" in
client-closebox | client-esc)
    title=' Ringcast Client V'
    main=443x291 options=330x285 system=78
    ini=$tmp/client/Ringcast_Client.ini
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$ini" "popup_aktivieren=0" "host=0.0.0.0" "port=2727"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" "$tmp/client/Ringcast_Client"
    expect_line "$tmp/client.log" 'Willkommen\.' 20

    menu "$main" "$system" 1 # Optionen
    read -r x y <<<"$(window "$options")"
    # The field of address and port has the focus: its port becomes 2728.
    press End BackSpace 8
    if [ "$scenario" = client-closebox ]; then
        click $((x + 330 - 10)) $((y - 11)) # openbox's close box, at the right end of the title bar
    else
        press Escape
    fi
    no_window "$options"
    grep -q '^port=2727' "$ini" || e2e_fail "the settings file changed: $(cat "$ini")"

    menu "$main" "$system" 2 # aktiviert
    expect_line "$tmp/client.log" '> System aktiviert\.' 10
    # The receiver listens on the port the window shows, and only there.
    send_call 2728
    expect_count "$tmp/client.log" "$E2E_ALARM" 1
    send_call 2727
    expect_alarms "$tmp/client.log" 1
    grep -q '^port=2727' "$ini" || e2e_fail "the settings file changed: $(cat "$ini")"

    # What the reopened window shows is stored with Ok: the port in force.
    menu "$main" "$system" 1 # aktiviert: off (the keys pass over "Optionen", disabled while active)
    expect_line "$tmp/client.log" '< System deaktiviert\.' 10
    menu "$main" "$system" 1
    window "$options" >/dev/null
    press Return # Ok
    no_window "$options"
    for _ in $(seq 100); do
        grep -q '^port=2728' "$ini" && break
        sleep 0.05
    done
    grep -q '^port=2728' "$ini" || e2e_fail "the reopened window showed another port than the one in force: $(cat "$ini")"
    ;;
server-closebox)
    # A server's options window that is closed in any way is loaded again from the settings file, so the
    # edits are gone from the window and from what the server uses alike.
    title=' Ringcast Server V'
    main=460x360 options=340x400 system=78
    ini=$tmp/server/Ringcast_Server.ini
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" QT_QPA_PLATFORM=offscreen "$tmp/client/Ringcast_Client"
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    e2e_start_server "$bin" "host=0.0.0.0" "port=2727"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    menu "$main" "$system" 2 # aktiviert: off (the keys pass over "Optionen", disabled while active)
    expect_line "$tmp/server.log" '> CAPI deaktiviert\.' 10

    menu "$main" "$system" 1 # Optionen
    read -r x y <<<"$(window "$options")"
    press End BackSpace 8
    click $((x + 340 - 10)) $((y - 11))
    no_window "$options"
    # Opened again, its OK stores what it shows.
    menu "$main" "$system" 1
    read -r x y <<<"$(window "$options")"
    click $((x + 188)) $((y + 359)) # OK
    no_window "$options"
    grep -q '^port=2727' "$ini" || e2e_fail "the reopened window showed the edited port: $(cat "$ini")"

    menu "$main" "$system" 3 # aktiviert
    expect_count "$tmp/server.log" '< CAPI aktiviert' 2
    menu "$main" "$system" 1 # Sendetest
    expect_line "$tmp/client.log" "$E2E_ALARM" 10
    expect_alarms "$tmp/client.log" 1
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
