#!/usr/bin/env bash
# Who called whom stays with the user: the real programs installed the way a package puts them (in a folder the
# user may not write, so they keep their files in $XDG_CONFIG_HOME/ringcast), started by an ordinary user
# ("nobody") with the usual umask 022 and a configuration folder that does not exist yet. The server syncs a
# contact from Radicale and imports a vCard through its menu on a private X display, the client gets a call
# and exports its call list through its window on another one. Every file that tells who called whom is the
# user's alone, in a folder that is the user's alone; a file the user shared keeps that after the next save.
#   usage: privacy.sh <bin folder> <scenario>
# Scenarios: fresh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/radicale.sh"
e2e_enter_namespace "$@"

# Only root can start the programs as another user.
[ "$(id -u)" = 0 ] || {
    echo "SKIP: needs root, to run the programs as an ordinary user"
    exit 77
}
e2e_start_scenario "$@"
for tool in setpriv Xvfb xwininfo radicale openssl curl; do
    command -v "$tool" >/dev/null || e2e_fail "$tool is missing (scripts/setup --for test installs it)"
done
umask 022

user=65534
# The user must reach its home inside the test's folder.
chmod 755 "$tmp"
# Installed: root's folder, which the user cannot write.
mkdir -p "$tmp/usr/bin"
cp "$bin/Ringcast_Server" "$bin/Ringcast_Client" "$tmp/usr/bin/"
home=$tmp/home
config=$home/.config
folder=$config/ringcast
mkdir -p "$home/work"
chown -R "$user:$user" "$home"
as_user=(setpriv "--reuid=$user" "--regid=$user" --clear-groups env HOME="$home" XDG_CONFIG_HOME="$config")

mode_of() { stat -c %a "$1"; }
inode_of() { stat -c %i "$1"; }
expect_mode() {
    [ -e "$1" ] || e2e_fail "$1 is missing"
    [ "$(mode_of "$1")" = "$2" ] || e2e_fail "$1 has mode $(mode_of "$1"), expected $2"
    [ "$(stat -c %u "$1")" = "$user" ] || e2e_fail "$1 belongs to $(stat -c %U "$1"), not to the user"
}
# Writes a file of the user's (a settings file made by hand, a vCard).
user_file() {
    cat >"$1"
    chown "$user:$user" "$1"
}
ring() { "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 1 "$@" >/dev/null; }

# until_changed <file> <inode>: waits (10 s at most) until the file was replaced by a new one.
until_changed() {
    local _
    for _ in $(seq 200); do
        [ -e "$1" ] && [ "$(inode_of "$1")" != "$2" ] && return 0
        sleep 0.05
    done
    e2e_fail "$1 was not saved again"
}

# Radicale (radicale.sh) with an address book holding one contact.
start_radicale_with_contact() {
    start_radicale
    local book=https://127.0.0.1:$RADICALE_PORT/erika/kontakte/
    [ "$(dav -X MKCOL -H 'Content-Type: application/xml' --data '<?xml version="1.0"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype></d:prop></d:set></d:mkcol>' "$book")" = 201 ] ||
        e2e_fail "no address book: $(tail -n 5 "$tmp/radicale.log")"
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:erika\r\nFN:Erika aus dem Adressbuch\r\nTEL:030 7654321\r\nEND:VCARD\r\n' |
        dav -X PUT -H 'Content-Type: text/vcard' --data-binary @- "${book}erika.vcf" | grep -qx 201 ||
        e2e_fail "the card was not stored: $(tail -n 5 "$tmp/radicale.log")"
}

# The server as the user, from its working folder (where its file dialogs open).
start_server() {
    cd "$home/work"
    QT_QPA_PLATFORM=xcb "${as_user[@]}" "$tmp/usr/bin/Ringcast_Server" \
        2>"$tmp/$1" >/dev/null </dev/null &
    SERVER_PID=$!
    e2e_track "$SERVER_PID"
    cd "$tmp"
    expect_line "$tmp/$1" '< Kontakte abgeglichen: 1 Eintrag' 30
    expect_line "$tmp/$1" '< CAPI aktiviert' 20
}

# The client as the user on the client host.
start_client() {
    cd "$home/work"
    on_client_bg "$tmp/$1" env QT_QPA_PLATFORM=xcb "${as_user[@]}" \
        "$tmp/usr/bin/Ringcast_Client"
    CLIENT_PID=$!
    cd "$tmp"
}

# keys_of <text>: the keys that type the text, one per character.
keys_of() {
    local i c
    for ((i = 0; i < ${#1}; i++)); do
        c=${1:i:1}
        case "$c" in
        .) echo period ;;
        /) echo slash ;;
        -) echo minus ;;
        *) echo "$c" ;;
        esac
    done
}

# export_calls <name>: Exportieren … in the client's call list, and the file name typed into the dialog.
export_calls() {
    local x y w h
    read -r x y w h <<<"$(e2e_window_at 'Anrufliste –')"
    # The button at the left end of the window's bottom row.
    python3 "$here/xclick.py" $((x + 45)) $((y + h - 24))
    # Qt's own dialog, in German like the program; without a window manager the keys go to the window under
    # the pointer.
    read -r x y w h <<<"$(e2e_window_at '"Speichern unter"')"
    sleep 0.3
    # shellcheck disable=SC2046 # one word per key
    python3 "$here/xpress.py" --pointer $((x + w / 2)) $((y + h / 2)) $(keys_of "$1") Return
}

case "$scenario" in
fresh)
    # One display for both programs; the client's window stands to the right of the server's.
    e2e_start_xvfb 1280x800x24
    export DISPLAY=$E2E_DISPLAY

    # 1. The first start makes the folder.
    start_client client-first.log
    e2e_wait_file "$folder"
    stop_program "$CLIENT_PID"
    expect_mode "$config" 700
    expect_mode "$folder" 700

    # 2. What the user set in the options windows.
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    start_radicale_with_contact
    printf 'REMOTE rcapi 127.0.0.1 %s\n' "$LINESIM_CAPI_PORT" | user_file "$home/.capi20rc"
    printf 'geheim\n' | user_file "$folder/Ringcast_Server.carddavpw"
    chmod 600 "$folder/Ringcast_Server.carddavpw"
    e2e_settings "$tmp/server.ini" "automatisch_aktivieren=1" "[kontakte]" \
        "carddav=https://127.0.0.1:$RADICALE_PORT/" "benutzer=erika" "ca=$tmp/radicale/cert.pem"
    user_file "$folder/Ringcast_Server.ini" <"$tmp/server.ini"
    e2e_settings "$tmp/client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0" "[Window->Form1]" "CoordX=600" \
        "CoordY=20"
    user_file "$folder/Ringcast_Client.ini" <"$tmp/client.ini"
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erika Muster aus den Kontakten\r\nTEL:030 1234567\r\nEND:VCARD\r\n' |
        user_file "$home/work/adressen.vcf"

    # 3. The server syncs the contact (the synced entries and the index), and a vCard import through the menu
    # writes the phone book: Telefonbuch is the third menu, "Kontakte importieren…" its last entry but one.
    start_server server.log
    read -r wx wy _ <<<"$(e2e_window_at '" Ringcast Server V')"
    e2e_open_menu Ringcast_Server $((wx + 15)) $((wy + 10))
    python3 "$here/xpress.py" Right Right Up Up Return
    read -r x y w h <<<"$(e2e_window_at '"(Open|Öffnen)"')"
    # shellcheck disable=SC2046 # one word per key
    python3 "$here/xpress.py" --pointer $((x + w / 2)) $((y + h / 2)) $(keys_of work/adressen.vcf) Return
    expect_line "$tmp/server.log" 'Kontakte importiert: 1 Eintrag hinzugefügt\.' 10

    # 4. A call reaches the client: the journal, and SQLite's -wal and -shm files while the client runs.
    start_client client.log
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client.log" 'Erika Muster aus den Kontakten'
    for f in Ringcast_Client.db-wal Ringcast_Client.db-shm; do e2e_wait_file "$folder/$f"; done

    # 5. The call list exported through its window: System is the second menu, "Anrufliste" its last entry.
    read -r wx wy _ <<<"$(e2e_window_at '" Ringcast Client V')"
    e2e_open_menu Ringcast_Client $((wx + 15)) $((wy + 10))
    python3 "$here/xpress.py" Right Up Return
    export_calls work/anrufe.csv
    e2e_wait_file "$home/work/anrufe.csv"
    for _ in $(seq 100); do grep -q 0301234567 "$home/work/anrufe.csv" && break; sleep 0.05; done
    grep -q 0301234567 "$home/work/anrufe.csv" || e2e_fail "the export lacks the call: $(cat "$home/work/anrufe.csv")"

    # Every file that tells who called whom is the user's alone.
    for f in Ringcast_Client.db Ringcast_Client.db-wal Ringcast_Client.db-shm Ringcast_Server.tel \
        Ringcast_Server.lst Ringcast_Server.kontakte; do
        expect_mode "$folder/$f" 600
    done
    expect_mode "$home/work/anrufe.csv" 600
    grep -q 'Erika aus dem Adressbuch' "$folder/Ringcast_Server.kontakte" || e2e_fail "the sync wrote no contact"
    grep -q 'Erika Muster aus den Kontakten' "$folder/Ringcast_Server.tel" || e2e_fail "the import wrote nothing"
    expect_mode "$config" 700
    expect_mode "$folder" 700

    # 6. Files the user shared on purpose keep that when they are saved again: the export over the old one, the
    # journal with the -wal and -shm files of the next start, and the synced entries and the index at the next
    # start of the server.
    chmod 640 "$home/work/anrufe.csv" "$folder/Ringcast_Server.kontakte" "$folder/Ringcast_Server.lst"
    before=$(inode_of "$home/work/anrufe.csv")
    export_calls work/anrufe.csv
    until_changed "$home/work/anrufe.csv" "$before"
    expect_mode "$home/work/anrufe.csv" 640
    stop_program "$CLIENT_PID"
    [ ! -e "$folder/Ringcast_Client.db-wal" ] || e2e_fail "the client left its -wal file behind"
    chmod 640 "$folder/Ringcast_Client.db"
    start_client client-again.log
    expect_line "$tmp/client-again.log" '> System aktiviert\.' 20
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client-again.log" 'Erika Muster aus den Kontakten'
    for f in Ringcast_Client.db-wal Ringcast_Client.db-shm; do e2e_wait_file "$folder/$f"; done
    for f in Ringcast_Client.db Ringcast_Client.db-wal Ringcast_Client.db-shm; do expect_mode "$folder/$f" 640; done
    contacts=$(inode_of "$folder/Ringcast_Server.kontakte")
    index=$(inode_of "$folder/Ringcast_Server.lst")
    stop_program "$SERVER_PID"
    start_server server-again.log
    until_changed "$folder/Ringcast_Server.kontakte" "$contacts"
    until_changed "$folder/Ringcast_Server.lst" "$index"
    expect_mode "$folder/Ringcast_Server.kontakte" 640
    expect_mode "$folder/Ringcast_Server.lst" 640
    stop_program "$CLIENT_PID"
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
echo "privacy $scenario: ok"
