#!/usr/bin/env bash
# Names from the user's contacts, end to end with the real programs: the server on the "server host" with the
# line simulator, a client on the "client host", in private network namespaces joined by veth.
#   usage: contacts.sh <bin folder> <scenario>
# Scenarios:
#   import  a vCard file imported through Telefonbuch/"Kontakte importieren…" on a private X display, as a user
#           does it; a call from +49 30 1234567 is then announced with the name of the contact stored as
#           "030 / 123 45-67"
#   sync    the same contact in an address book on a Radicale (loopback, password, TLS certificate of the
#           test's making) that the server syncs at its start; after Radicale is gone, a restarted server says
#           so once and still names the caller from the entries of its last sync
#   big-import  an import of 100,000 contacts through the menu while a call rings: the call's datagram leaves as
#           promptly as on an idle server, before the import ends
#   redirects  a hostile address book (tests/contacts/fakedav.py, TLS with a certificate of the test's making)
#           that sends the server elsewhere: a redirect from https to http, a redirect to another host, and an
#           answer naming another host's principal; each is refused with one line, and the place it named never
#           sees the password
#   entities   an address book whose small answer declares an entity of 64 KiB and references it thousands
#           of times: refused for its DOCTYPE, and the server's memory high-water mark stays low
#   bad-files  a password file that others may read and a folder where the synced entries belong: both are
#           said at the start, and the phone book still names the caller
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/radicale.sh"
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

contact_card() {
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nN:Muster;Erika;;;\r\nFN:Erika Muster aus den Kontakten\r\n'
    printf 'TEL;TYPE=HOME:030 / 123 45-67\r\nEND:VCARD\r\n'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# fake_dav <name> <port> <mode> [fakedav.py options...]: the test's own hostile address book on the server host;
# each request it takes is recorded in $tmp/<name>.rec; its process is FAKE_DAV_PID.
fake_dav() {
    local name=$1 port=$2
    shift 2
    rm -f "$tmp/$name.rec"
    python3 "$here/../contacts/fakedav.py" "$port" "$@" --record "$tmp/$name.rec" >>"$tmp/$name.log" 2>&1 </dev/null &
    FAKE_DAV_PID=$!
    e2e_track "$FAKE_DAV_PID"
    e2e_wait_file "$tmp/$name.rec"
}

# A certificate for both loopback addresses the hostile peers listen on, and the password the server holds.
dav_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1,IP:127.0.0.2 -keyout "$tmp/dav-key.pem" -out "$tmp/dav-cert.pem" \
        >/dev/null 2>&1 || e2e_fail "openssl made no certificate"
    mkdir -p "$tmp/server"
    printf 'geheim\n' >"$tmp/server/Ringcast_Server.carddavpw"
    chmod 600 "$tmp/server/Ringcast_Server.carddavpw"
}

# The peak of a process's resident memory in kB.
vm_hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

case "$scenario" in
redirects)
    dav_certificate
    front=$(free_port)
    back=$(free_port)
    tls=(--tls "$tmp/dav-cert.pem" "$tmp/dav-key.pem")
    n=0
    # what the first answer does | the peer behind it | the line the server must say
    cases=(
        "redirect --target http://127.0.0.1:$back/erika/kontakte/|book --host 127.0.0.1|Umleitung auf eine andere Adresse abgelehnt: http://127\.0\.0\.1:$back/erika/kontakte/"
        "redirect --target https://127.0.0.2:$back/erika/kontakte/|book --host 127.0.0.2 ${tls[*]}|Umleitung auf eine andere Adresse abgelehnt: https://127\.0\.0\.2:$back/erika/kontakte/"
        "elsewhere --target https://127.0.0.2:$back/erika/|book --host 127.0.0.2 ${tls[*]}|Verweis auf eine andere Adresse abgelehnt: https://127\.0\.0\.2:$back/erika/"
    )
    for c in "${cases[@]}"; do
        IFS='|' read -r first behind said <<<"$c"
        echo "case: $first"
        # shellcheck disable=SC2086 # the options are words
        fake_dav front "$front" $first "${tls[@]}"
        FRONT_PID=$FAKE_DAV_PID
        # shellcheck disable=SC2086
        fake_dav back "$back" $behind
        BACK_PID=$FAKE_DAV_PID
        e2e_start_server "$bin" "[kontakte]" "carddav=https://127.0.0.1:$front/erika/kontakte/" "benutzer=erika" \
            "ca=$tmp/dav-cert.pem"
        expect_line "$tmp/server.log" '\] [!<] Kontakte' 20
        grep -q Basic "$tmp/back.rec" && e2e_fail "the password went to the other place: $(cat "$tmp/back.rec")"
        expect_line "$tmp/server.log" "\] ! Kontakte konnten nicht abgeglichen werden: https://127\.0\.0\.1:$front/erika/kontakte/: $said\$" 1
        # The retry after a second says nothing new.
        for _ in $(seq 100); do
            [ "$(wc -l <"$tmp/front.rec")" -ge 2 ] && break
            sleep 0.05
        done
        [ "$(wc -l <"$tmp/front.rec")" -ge 2 ] || e2e_fail "no retry: $(cat "$tmp/front.rec")"
        [ "$(count_lines "$tmp/server.log" 'Kontakte konnten nicht abgeglichen werden')" = 1 ] ||
            e2e_fail "the refusal must be said once: $(grep -F Kontakte "$tmp/server.log")"
        grep -q Basic "$tmp/back.rec" && e2e_fail "the password went to the other place: $(cat "$tmp/back.rec")"
        grep -q geheim "$tmp/server.log" && e2e_fail "the password was shown"
        stop_program "$SERVER_PID"
        stop_program "$FRONT_PID"
        stop_program "$BACK_PID"
        mv "$tmp/server.log" "$tmp/server-$front-$((++n)).log"
    done
    ;;
entities)
    port=$(free_port)
    # About 400 MB once expanded; the server refuses it before anything is expanded.
    fake_dav dav "$port" entities --refs 6000
    e2e_start_server "$bin" "[kontakte]" "carddav=http://127.0.0.1:$port/erika/kontakte/"
    expect_line "$tmp/server.log" '\] [!<] Kontakte' 60
    peak=$(vm_hwm "$SERVER_PID")
    echo "VmHWM of the server: $peak kB"
    [ "$peak" -lt 150000 ] || e2e_fail "the server's memory peaked at $peak kB"
    expect_line "$tmp/server.log" "\] ! Kontakte konnten nicht abgeglichen werden: http://127\.0\.0\.1:$port/erika/kontakte/: Die Antwort ist kein WebDAV-Multistatus \(sie bringt eine Dokumenttyp-Deklaration mit\)\.\$" 5
    ;;
bad-files)
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    mkdir -p "$tmp/server/Ringcast_Server.kontakte"
    printf 'geheim\n' >"$tmp/server/Ringcast_Server.carddavpw"
    chmod 644 "$tmp/server/Ringcast_Server.carddavpw"
    e2e_start_server "$bin" "[kontakte]" "carddav=https://127.0.0.1:9/" "benutzer=erika"
    expect_line "$tmp/server.log" '\] ! Die Kontakte konnten nicht geöffnet werden\.$' 20
    expect_line "$tmp/server.log" "\] ! Kontakte konnten nicht abgeglichen werden: Die Passwortdatei \"$tmp/server/Ringcast_Server\.carddavpw\"" 20
    grep -q geheim "$tmp/server.log" && e2e_fail "the password was shown"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    ring --from 0301234567 --from-type national --to 4711
    expect_line "$tmp/client.log" 'Erika Mustermann'
    ;;
sync)
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    start_radicale
    book=https://127.0.0.1:$RADICALE_PORT/erika/kontakte/
    [ "$(dav -X MKCOL -H 'Content-Type: application/xml' --data '<?xml version="1.0"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype></d:prop></d:set></d:mkcol>' "$book")" = 201 ] ||
        e2e_fail "no address book: $(tail -n 5 "$tmp/radicale.log")"
    [ "$(contact_card | sed 's/^VERSION:3.0\r$/VERSION:3.0\r\nUID:erika\r/' | dav -X PUT -H 'Content-Type: text/vcard' --data-binary @- "${book}erika.vcf")" = 201 ] ||
        e2e_fail "the card was not stored: $(tail -n 5 "$tmp/radicale.log")"
    : >"$tmp/empty.tel"
    E2E_SERVER_BOOK=$tmp/empty.tel
    mkdir -p "$tmp/server"
    printf 'geheim\n' >"$tmp/server/Ringcast_Server.carddavpw"
    chmod 600 "$tmp/server/Ringcast_Server.carddavpw"
    kontakte=("[kontakte]" "carddav=https://127.0.0.1:$RADICALE_PORT/" "benutzer=erika" "ca=$tmp/radicale/cert.pem")
    e2e_start_server "$bin" "${kontakte[@]}"
    expect_line "$tmp/server.log" '< Kontakte abgeglichen: 1 Eintrag' 30
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    ring --from 49301234567 --from-type international --to 4711
    expect_line "$tmp/client.log" 'Erika Muster aus den Kontakten'
    [ ! -s "$tmp/server/Ringcast_Server.tel" ] || e2e_fail "the sync must not touch the phone book"
    # Radicale is gone when the server starts again: said once, and the last entries still name the caller.
    kill "$RADICALE_PID"
    wait "$RADICALE_PID" 2>/dev/null || true
    stop_program "$SERVER_PID"
    mv "$tmp/server.log" "$tmp/server-first.log"
    e2e_start_server "$bin" "${kontakte[@]}"
    expect_line "$tmp/server.log" '! Kontakte konnten nicht abgeglichen werden: https://127\.0\.0\.1:[0-9]+/' 30
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    ring --from 0301234567 --from-type national --to 4711
    expect_count "$tmp/client.log" 'Erika Muster aus den Kontakten' 2
    sleep 3 # the retries after 1 s and 2 s stay quiet
    [ "$(count_lines "$tmp/server.log" 'Kontakte konnten nicht abgeglichen werden')" = 1 ] ||
        e2e_fail "the failure must be said once: $(grep -F 'Kontakte' "$tmp/server.log")"
    # Radicale comes back: the server finds it by itself.
    start_radicale
    expect_line "$tmp/server.log" '< Kontakte abgeglichen: 1 Eintrag' 30
    ;;
big-import)
    command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup installs it)"
    e2e_start_xvfb
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    # In the server's home folder, where its file dialog opens.
    mkdir -p "$tmp/server" "$tmp/server-home"
    python3 -c '
import sys
with open(sys.argv[1], "w", newline="") as out:
    for i in range(100000):
        out.write("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Kontakt %d\r\nTEL;TYPE=HOME:040 %d\r\n"
                  "TEL;TYPE=CELL:+49 171 %d\r\nEND:VCARD\r\n" % (i, 2000000 + i, 3000000 + i))
' "$tmp/server-home/gross.vcf"
    # Each datagram on the client host, with the time it arrived.
    on_client_bg "$tmp/stamper.err" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 2727))
open(sys.argv[1] + ".ready", "w").close()
while True:
    s.recv(65536)
    with open(sys.argv[1], "a") as out:
        out.write("%d\n" % (time.time_ns() // 1000000))
' "$tmp/arrivals"
    e2e_wait_file "$tmp/arrivals.ready"
    cd "$tmp/server"
    e2e_start_server "$bin" "[Window->Form1]" "CoordX=0" "CoordY=0"
    cd "$tmp"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    # On an idle server first, for comparison.
    t=$(now_ms)
    ring --from 0301234567 --from-type national --to 4711
    e2e_wait_file "$tmp/arrivals"
    idle=$(($(head -n 1 "$tmp/arrivals") - t))
    read -r wx wy _ <<<"$(e2e_window_at '" Ringcast Server V')"
    e2e_open_menu Ringcast_Server $((wx + 15)) $((wy + 10))
    python3 "$here/xpress.py" Right Right Up Up Return
    read -r x y w h <<<"$(e2e_window_at '"(Open|Öffnen)"')"
    python3 "$here/xpress.py" --pointer $((x + w / 2)) $((y + h / 2)) g r o s s period v c f Return
    # The call rings while the import runs.
    sleep 0.3
    t=$(now_ms)
    ring --from 0301234567 --from-type national --to 4711
    for _ in $(seq 400); do
        [ "$(wc -l <"$tmp/arrivals")" -ge 2 ] && break
        sleep 0.05
    done
    [ "$(wc -l <"$tmp/arrivals")" -ge 2 ] || e2e_fail "the call during the import was not announced"
    arrived=$(sed -n 2p "$tmp/arrivals")
    during=$((arrived - t))
    echo "datagram after the ring: idle ${idle} ms, during the import ${during} ms"
    [ "$during" -lt $((idle + 500)) ] || e2e_fail "the call waited for the import: ${during} ms (idle ${idle} ms)"
    grep -qF 'Kontakte importiert:' "$tmp/server.log" &&
        e2e_fail "the import ended before the call was announced: $(grep -F Kontakte "$tmp/server.log")"
    expect_line "$tmp/server.log" 'Kontakte importiert: 200000 Einträge hinzugefügt\.' 60
    [ "$(grep -c '"49","40","' "$tmp/server/Ringcast_Server.tel")" = 100000 ] ||
        e2e_fail "the phone book lacks the contacts"
    ring --from 0402000123 --from-type national --to 4711
    for _ in $(seq 200); do
        [ "$(wc -l <"$tmp/arrivals")" -ge 3 ] && break
        sleep 0.05
    done
    [ "$(wc -l <"$tmp/arrivals")" -ge 3 ] || e2e_fail "no call after the import"
    ;;
import | import-untranslated)
    command -v Xvfb >/dev/null || e2e_fail "Xvfb is not installed (scripts/setup installs it)"
    open_title=Öffnen
    if [ "$scenario" = import-untranslated ]; then
        # Qt's translation package missing: the server sees an empty translations folder, keeps Qt's English
        # texts and works all the same.
        translations=/usr/share/qt6/translations
        [ -f "$translations/qtbase_de.qm" ] || e2e_fail "no $translations/qtbase_de.qm (scripts/setup installs it)"
        # shellcheck disable=SC2016 # expanded by the inner shell
        E2E_SERVER_PREFIX=(unshare -m --propagation private -- sh -c 'mount -t tmpfs none "$0" && exec "$@"'
            "$translations")
        open_title=Open
    fi
    e2e_start_xvfb
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    # An empty phone book; the window at the top left corner, where the menu can be found.
    : >"$tmp/empty.tel"
    E2E_SERVER_BOOK=$tmp/empty.tel
    # The file dialog opens in the user's home folder, not in the folder the program was started in, so the
    # user only types the file's name of a file at home.
    mkdir -p "$tmp/server" "$tmp/server-home"
    contact_card >"$tmp/server-home/adressen.vcf"
    contact_card >"$tmp/server/adressen.vcf"
    sed -i 's/Erika Muster aus den Kontakten/Nicht von zu Hause/' "$tmp/server/adressen.vcf"
    cd "$tmp/server"
    e2e_start_server "$bin" "[Window->Form1]" "CoordX=0" "CoordY=0"
    cd "$tmp"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20
    start_client
    read -r wx wy _ <<<"$(e2e_window_at '" Ringcast Server V')"
    # Datei is the first menu; the arrows go on to Telefonbuch, and up from its first entry to the last but
    # one, "Kontakte importieren…".
    e2e_open_menu Ringcast_Server $((wx + 15)) $((wy + 10))
    python3 "$here/xpress.py" Right Right Up Up Return
    # Qt's own dialog speaks German like the program (when Qt's translation is there).
    read -r x y w h <<<"$(e2e_window_at "\"$open_title\"")"
    python3 "$here/xpress.py" --pointer $((x + w / 2)) $((y + h / 2)) a d r e s s e n period v c f Return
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
