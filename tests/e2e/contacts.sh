#!/usr/bin/env bash
# Names from the user's contacts, end to end with the real programs: the server on the "server host" with the
# line simulator, a client on the "client host", in private network namespaces joined by veth.
#   usage: contacts.sh <bin folder> <scenario>
# Scenarios:
#   import  a vCard file imported through Telefonbuch/"Kontakte importieren…" on a private X display, as a user
#           does it; a call from +49 30 1234567 is then announced with the name of the contact stored as
#           "030 / 123 45-67"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

e2e_start_scenario "$@"

start_client() {
    e2e_program_folder "$tmp/client" "$bin/Ringcast_Client"
    e2e_settings "$tmp/client/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
    # Offscreen: the X display belongs to the server's window alone.
    on_client_bg "$tmp/client.log" env HOME="$tmp/client" QT_QPA_PLATFORM=offscreen "$tmp/client/Ringcast_Client"
    e2e_wait_for "$tmp/client.log" '> System aktiviert\.' 20 >/dev/null || e2e_fail "the client did not activate"
}

ring() { "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 1 "$@" >/dev/null; }

# The server's main window: "X Y" of its top left corner, once it is shown.
server_window() {
    local _ line
    for _ in $(seq 200); do
        line=$(xwininfo -root -tree 2>/dev/null | grep -F '" Ringcast Server V' | grep -v ' 1x1+' | head -n 1 || true)
        if [ -n "$line" ]; then
            sed -E 's/.* [0-9]+x[0-9]+\+(-?[0-9]+)\+(-?[0-9]+) .*/\1 \2/' <<<"$line"
            return 0
        fi
        sleep 0.05
    done
    e2e_fail "the server's window did not appear: $(tail -n 5 "$tmp/server.log")"
}

contact_card() {
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nN:Muster;Erika;;;\r\nFN:Erika Muster aus den Kontakten\r\n'
    printf 'TEL;TYPE=HOME:030 / 123 45-67\r\nEND:VCARD\r\n'
}

case "$scenario" in
import)
    command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup installs it)"
    e2e_start_xvfb
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    # An empty phone book; the window at the top left corner, where the menu can be found.
    : >"$tmp/empty.tel"
    E2E_SERVER_BOOK=$tmp/empty.tel
    mkdir -p "$tmp/server"
    contact_card >"$tmp/server/adressen.vcf"
    # The file dialog opens in the program's working folder, so the user only types the file's name.
    cd "$tmp/server"
    e2e_start_server "$bin" "[Window->Form1]" "CoordX=0" "CoordY=0"
    cd "$tmp"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    read -r wx wy <<<"$(server_window)"
    sleep 0.5
    # Datei is the first menu; the arrows go on to Telefonbuch, and up from its first entry to its last.
    python3 "$here/xclick.py" $((wx + 15)) $((wy + 10))
    sleep 0.4
    python3 "$here/xpress.py" Right Right Up Return
    sleep 1
    python3 "$here/xpress.py" a d r e s s e n period v c f Return
    expect_line "$tmp/server.log" 'Kontakte importiert: 1 Eintrag hinzugefügt\.' 10
    grep -qF '"49","30","1234567","Erika Muster aus den Kontakten"' "$tmp/server/Ringcast_Server.tel" ||
        e2e_fail "the phone book lacks the contact: $(cat "$tmp/server/Ringcast_Server.tel")"
    # The network reports the caller internationally, and nationally.
    ring --from 49301234567 --from-type international --to 4711
    expect_line "$tmp/client.log" 'Erika Muster aus den Kontakten'
    ring --from 0301234567 --from-type national --to 4711
    expect_count "$tmp/client.log" 'Erika Muster aus den Kontakten' 2
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
