#!/usr/bin/env bash
# The Debian package as a user gets it: scripts/package builds it from a fresh build folder, Debian's own
# tools check it, and the programs are started from the unpacked package (never installed on this machine)
# in private network namespaces, where the simulated line rings one call through server and client.
#   usage: checkpackage.sh <source folder> <work folder>
#
# lintian runs with --pedantic --fail-on pedantic, so no warning and no pedantic tag is left. Informational tags that remain (lintian -I):
#   binary-has-unneeded-section .comment  CPack strips with plain `strip`, which keeps the compiler's
#                                         version note; it costs a few hundred bytes and harms nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"

src=$(cd "$1" && pwd)
work=$2
mkdir -p "$work"
work=$(cd "$work" && pwd)
deb_dir=$work/dist
root=$work/root

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# ---- outside the namespaces: build, look at and unpack the package ----
if [ "${RINGCAST_E2E_NETNS:-}" != 1 ]; then
    rm -rf "$work/dist" "$root"
    "$src/scripts/package" --build-dir "$work/build" "$deb_dir"

    version=$(sed -nE 's/^project\(Ringcast VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
    [ -n "$version" ] || fail "no version in CMakeLists.txt"
    deb=$deb_dir/ringcast_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "scripts/package made no $(basename "$deb"): $(ls "$deb_dir")"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

    echo "== contents"
    # Exactly the expected files, with their modes and owners (sizes and dates vary).
    dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents.txt"
    diff -u "$here/package-contents.txt" "$work/contents.txt" || fail "the package's contents differ from package-contents.txt"

    echo "== control fields"
    for field in Maintainer Section Priority Homepage Description; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field in the package"
    done
    [ "$(dpkg-deb -f "$deb" Section)" = comm ] || fail "section $(dpkg-deb -f "$deb" Section)"
    # Linked libraries come from dpkg-shlibdeps; libcapi20 is opened with dlopen and named by hand; the Qt
    # platform plugins (xcb, offscreen) come with libqt6gui6.
    # Qt's German texts come with qt6-translations-l10n. Each package is named once.
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ *//; s/ .*//')
    for lib in libcapi20-3 libc6 libmosquitto1 libqt6core6 libqt6gui6 libqt6widgets6 libsodium23 libstdc++6 \
        qt6-translations-l10n; do
        grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
    done
    twice=$(sort <<<"$names" | uniq -d)
    [ -z "$twice" ] || fail "Depends names $(tr '\n' ' ' <<<"$twice")more than once: $depends"
    # The description names every call source and outlet and where the names come from.
    description=$(dpkg-deb -f "$deb" Description | tr -s ' \n' '  ')
    for word in ISDN "CAPI 2.0" "call monitor" SIP UDP MQTT "Home Assistant" vCard CardDAV; do
        grep -qF "$word" <<<"$description" || fail "the description does not mention $word: $description"
    done
    # The settings for new users are a conffile: an administrator's changes survive an update.
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/xdg/ringcast/Ringcast_Client.ini ||
        fail "/etc/xdg/ringcast/Ringcast_Client.ini is no conffile"

    echo "== lintian"
    lintian --pedantic --fail-on error,warning,pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true
    lintian --pedantic --fail-on error,warning,pedantic "$deb" >/dev/null 2>&1 ||
        fail "lintian --pedantic finds errors, warnings or pedantic tags"

    dpkg-deb -x "$deb" "$root"

    echo "== desktop entries and AppStream metadata"
    for id in org.example.ringcast.Server org.example.ringcast.Client; do
        desktop=$root/usr/share/applications/$id.desktop
        out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate $id.desktop: $out"
        [ -z "$out" ] || fail "desktop-file-validate $id.desktop: $out"
        # What the entry starts and shows is in the package.
        exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
        icon=$(sed -n 's/^Icon=//p' "$desktop")
        [ -x "$root/usr/bin/$exec_name" ] || fail "$id.desktop starts $exec_name, which is not in /usr/bin"
        [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no SVG icon $icon"
        for size in 16 32 48 64 128 256; do
            png=$root/usr/share/icons/hicolor/${size}x$size/apps/$icon.png
            file -b "$png" | grep -q "PNG image data, $size x $size" || fail "$png: $(file -b "$png")"
        done
        metainfo=$root/usr/share/metainfo/$id.metainfo.xml
        out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate $id: $out"
        if grep -Eq '^[EW]:' <<<"$out"; then fail "appstreamcli validate $id: $out"; fi
        grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
            fail "$id.metainfo.xml does not launch $id.desktop"
        grep -q "<release version=\"$version\"" "$metainfo" || fail "$id.metainfo.xml lacks release $version"
    done

    echo "== manual pages"
    # page: words its rendered text must hold (the files, the port, the signals...)
    declare -A needs=(
        [Ringcast_Server]="Ringcast_Server.ini Ringcast_Server.tel Ringcast_Server.lst Ringcast_Server.msn
                           Ringcast_Server.key ~/.config/ringcast/ [optionen] nur_bestimmte_msns
                           [anrufquelle] keepalive_sekunden 2727 1012 .capi20rc libcapi20 ringcast-linesim
                           SIGTERM EXIT"
        [Ringcast_Client]="Ringcast_Client.ini Ringcast_Client.key ~/.config/ringcast/ [optionen]
                           popup_aktivieren popups_schliessen popups_timeout 2727 SIGTERM EXIT"
        [ringcast-linesim]="serve ring hangup .capi20rc --callmonitor EXIT"
    )
    for page in Ringcast_Server Ringcast_Client ringcast-linesim; do
        file=$root/usr/share/man/man1/$page.1.gz
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$file" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man -l $page.1.gz warns: $warnings"
        text=$(LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$file" 2>/dev/null | col -b)
        for word in ${needs[$page]}; do
            grep -qF -- "$word" <<<"$text" || fail "$page(1) does not mention $word"
        done
    done

    echo "== systemd user unit and documents"
    unit=$root/usr/lib/systemd/user/ringcast-server.service
    grep -qx 'ExecStart=/usr/bin/Ringcast_Server' "$unit" || fail "the unit does not start /usr/bin/Ringcast_Server"
    doc=$(sed -n 's|^Documentation=file://||p' "$unit")
    [ -f "$root$doc" ] || fail "the unit's documentation $doc is not in the package"
    grep -q '^License: Expat' "$root/usr/share/doc/ringcast/copyright" || fail "copyright names no license"
    # Read whole, not cut by head: zcat ended by a closed pipe fails the pipeline (pipefail) on a busy machine.
    first=$(zcat "$root/usr/share/doc/ringcast/changelog.gz" | sed -n 1p)
    [[ $first == "ringcast ($version) "* ]] || fail "the changelog's first entry is not $version: $first"
    # The changelog is the one kept by hand, in a form Debian's tools read.
    zcat "$root/usr/share/doc/ringcast/changelog.gz" | cmp -s - "$src/packaging/changelog" ||
        fail "the package's changelog is not packaging/changelog"
    dpkg-parsechangelog -l "$src/packaging/changelog" >/dev/null || fail "dpkg-parsechangelog cannot read the changelog"

    echo "== the unpacked programs ring one call"
    export RINGCAST_PKG_ROOT=$root
    e2e_enter_namespace "$@"
fi

# ---- inside a private network namespace (and a mount namespace of its own) ----
if [ "${RINGCAST_PKG_MOUNTS:-}" != 1 ]; then
    RINGCAST_PKG_MOUNTS=1 exec unshare -m --propagation private -- bash "$0" "$@"
fi
root=$RINGCAST_PKG_ROOT
# An installed program's folder is not writable, not even for root: the unpacked /usr is mounted read-only,
# so the programs must keep their files under $HOME/.config/ringcast/ as they do on a user's machine.
mount --bind "$root/usr" "$root/usr"
mount -o remount,bind,ro "$root/usr"
if touch "$root/usr/bin/.probe" 2>/dev/null; then
    fail "the unpacked /usr/bin is writable"
fi
bin=$root/usr/bin
unset XDG_CONFIG_HOME LD_LIBRARY_PATH LD_PRELOAD
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2

# The server: its settings and phone book where an installed program looks for them.
server_home=$tmp/server-home
e2e_capi_home "$server_home" "$LINESIM_CAPI_PORT"
mkdir -p "$server_home/.config/ringcast"
e2e_settings "$server_home/.config/ringcast/Ringcast_Server.ini" "automatisch_aktivieren=1"
printf '"49","30","1234567","Erika Mustermann"\r\n' >"$server_home/.config/ringcast/Ringcast_Server.tel"
HOME=$server_home "$bin/Ringcast_Server" 2>"$tmp/server.log" >/dev/null </dev/null &
SERVER_PID=$!
e2e_track "$SERVER_PID"
e2e_wait_for "$tmp/server.log" '< CAPI aktiviert' 20 >/dev/null || fail "the server did not activate"

# The client on the other host.
client_home=$tmp/client-home
mkdir -p "$client_home/.config/ringcast"
e2e_settings "$client_home/.config/ringcast/Ringcast_Client.ini" "automatisch_aktivieren=1" "popup_aktivieren=0"
on_client_bg "$tmp/client.log" env HOME="$client_home" "$bin/Ringcast_Client"
CLIENT_PID=${E2E_PIDS[-1]}
e2e_wait_for "$tmp/client.log" '> System aktiviert\.' 20 >/dev/null || fail "the client did not activate"

"$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 2 \
    --from 0301234567 --from-type national --to 4711 >/dev/null
e2e_wait_for "$tmp/client.log" 'Erika Mustermann' 15 >/dev/null || fail "the client did not show the call"
e2e_wait_for "$tmp/server.log" '\] Anruf auf 4711 von 0301234567\.$' 5 >/dev/null ||
    fail "the server did not log the call"

# SIGTERM ends both like their menu's Beenden: status 0, window positions saved into their settings.
for name in server client; do
    pid_var=${name^^}_PID
    pid=${!pid_var}
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "the $name ended with status $status after SIGTERM"
done
e2e_wait_for "$tmp/server.log" '> Beendet durch Signal SIGTERM\.' 1 >/dev/null || fail "the server did not log SIGTERM"

# Their files are in the scratch homes; the index the server builds from its phone book among them.
for f in "$server_home/.config/ringcast/Ringcast_Server.lst" "$server_home/.config/ringcast/Ringcast_Server.ini" \
    "$client_home/.config/ringcast/Ringcast_Client.ini"; do
    [ -s "$f" ] || fail "$f is missing or empty"
done
grep -q 'Erika Mustermann' "$server_home/.config/ringcast/Ringcast_Server.lst" || fail "the index lacks the entry"
grep -q '^\[Window->Form1\]' "$server_home/.config/ringcast/Ringcast_Server.ini" ||
    fail "the server did not save its window position: $(cat "$server_home/.config/ringcast/Ringcast_Server.ini")"
grep -q '^\[Window->Form1\]' "$client_home/.config/ringcast/Ringcast_Client.ini" ||
    fail "the client did not save its window position: $(cat "$client_home/.config/ringcast/Ringcast_Client.ini")"
# A new user of the unpacked client starts from the package's settings for new users.
new_home=$tmp/new-user-home
mkdir -p "$new_home"
on_client_bg "$tmp/new-user.log" env HOME="$new_home" XDG_CONFIG_DIRS="$root/etc/xdg" "$bin/Ringcast_Client"
NEW_PID=${E2E_PIDS[-1]}
e2e_wait_for "$tmp/new-user.log" 'Ringcast Client V' 20 >/dev/null || fail "the new user's client did not start"
kill -TERM "$NEW_PID"
wait "$NEW_PID" || fail "the new user's client ended with status $?"
for line in popup_aktivieren=1 popups_schliessen=1 popups_timeout=7; do
    grep -qx "$line"$'\r' "$new_home/.config/ringcast/Ringcast_Client.ini" ||
        fail "the new user's settings lack $line: $(cat "$new_home/.config/ringcast/Ringcast_Client.ini")"
done
echo "PASS package"
