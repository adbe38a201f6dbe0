#!/usr/bin/env bash
# A new user's first start: the client installed the way the package puts it (in a folder the user may not
# write) and started by an ordinary user ("nobody") who has no settings yet copies the settings for new users
# from $XDG_CONFIG_DIRS into $XDG_CONFIG_HOME/ringcast, so the first call shows a popup; settings of the user's
# own are never replaced. The same client in a folder of its own (as in the build folder) keeps its defaults
# and reads nothing from there.
#   usage: firststart.sh <bin folder> <scenario>
# Scenarios: installed build-folder
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

# Only root can start the program as another user.
[ "$(id -u)" = 0 ] || {
    echo "SKIP: needs root, to run the client as an ordinary user"
    exit 77
}
e2e_start_scenario "$@"
for tool in setpriv Xvfb xwininfo; do
    command -v "$tool" >/dev/null || e2e_fail "$tool is missing (scripts/setup --for test installs it)"
done
umask 022

user=65534
chmod 755 "$tmp"
home=$tmp/home
config=$home/.config
folder=$config/ringcast
mkdir -p "$home"
chown "$user:$user" "$home"

# The settings for new users: the package's own file, with automatic activation added so that the test needs
# no click. The folders before and after it show that the first folder holding the file decides: the empty one
# is passed over, the later one never read, nor the relative one, which the XDG rules say to ignore.
defaults=$tmp/xdg/ringcast/Ringcast_Client.ini
mkdir -p "$tmp/xdg/ringcast" "$tmp/xdg-empty" "$tmp/xdg-later/ringcast" "$tmp/relative/ringcast"
{
    cat "$here/../../packaging/Ringcast_Client.ini"
    printf 'automatisch_aktivieren=1\r\n'
} >"$defaults"
e2e_settings "$tmp/xdg-later/ringcast/Ringcast_Client.ini" "popups_timeout=99"
e2e_settings "$tmp/relative/ringcast/Ringcast_Client.ini" "popups_timeout=98"
dirs="relative:$tmp/xdg-empty:$tmp/xdg:$tmp/xdg-later"

# start_client <program> <log>: the client as the user, from the test's folder (where the relative folder is).
start_client() {
    cd "$tmp"
    on_client_bg "$tmp/$2" env QT_QPA_PLATFORM=xcb setpriv "--reuid=$user" "--regid=$user" --clear-groups \
        env HOME="$home" XDG_CONFIG_HOME="$config" XDG_CONFIG_DIRS="$dirs" "$1"
    CLIENT_PID=$!
    expect_line "$tmp/$2" 'Ringcast Client V' 20
}

ring() {
    "$bin/ringcast-linesim" ring --control "127.0.0.1:$LINESIM_CONTROL_PORT" --ring-seconds 0.3 "$@" >/dev/null
}

# Windows of the popup's size (312x308) on the display.
popup_windows() { xwininfo -root -tree 2>/dev/null | grep -c ' 312x308+' || true; }

e2e_start_xvfb 1024x768x24
export DISPLAY=$E2E_DISPLAY

case "$scenario" in
installed)
    mkdir -p "$tmp/usr/bin"
    cp "$bin/Ringcast_Client" "$tmp/usr/bin/"
    e2e_start_linesim "$bin" "$tmp/linesim.trace" --response-timeout 2
    e2e_start_server "$bin"
    expect_line "$tmp/server.log" '< CAPI aktiviert' 20

    start_client "$tmp/usr/bin/Ringcast_Client" client.log
    expect_line "$tmp/client.log" '> System aktiviert\.' 20
    cmp -s "$defaults" "$folder/Ringcast_Client.ini" ||
        e2e_fail "the user's settings are not the copy of $defaults: $(cat -A "$folder/Ringcast_Client.ini")"
    [ "$(stat -c '%a %u' "$folder")" = "700 $user" ] || e2e_fail "the folder is $(stat -c '%a %U' "$folder")"
    [ "$(stat -c %u "$folder/Ringcast_Client.ini")" = "$user" ] || e2e_fail "the copy is not the user's"

    # The first call shows its popup, which closes itself after the 7 s of the settings.
    ring --from 0301234567 --from-type national --to 4711
    for _ in $(seq 100); do
        [ "$(popup_windows)" -ge 1 ] && break
        sleep 0.05
    done
    [ "$(popup_windows)" -ge 1 ] || e2e_fail "the first call showed no popup"
    stop_program "$CLIENT_PID"
    grep -q '^\[Window->Form1\]' "$folder/Ringcast_Client.ini" ||
        e2e_fail "the client did not keep its settings in the copy: $(cat "$folder/Ringcast_Client.ini")"

    # What the user set stays: no copy over the user's own file at the next start.
    e2e_settings "$tmp/own.ini" "popup_aktivieren=0"
    cp "$tmp/own.ini" "$folder/Ringcast_Client.ini"
    chown "$user:$user" "$folder/Ringcast_Client.ini"
    start_client "$tmp/usr/bin/Ringcast_Client" client-again.log
    stop_program "$CLIENT_PID"
    grep -q '^popup_aktivieren=0' "$folder/Ringcast_Client.ini" ||
        e2e_fail "the user's own settings were replaced: $(cat "$folder/Ringcast_Client.ini")"
    ! grep -q popups_timeout "$folder/Ringcast_Client.ini" || e2e_fail "the user's settings got the defaults' lines"
    ;;
build-folder)
    # A folder of the user's own, as a build folder is.
    mkdir -p "$home/build/bin"
    cp "$bin/Ringcast_Client" "$home/build/bin/"
    chown -R "$user:$user" "$home/build"
    start_client "$home/build/bin/Ringcast_Client" client.log
    stop_program "$CLIENT_PID"
    [ ! -e "$folder/Ringcast_Client.ini" ] || e2e_fail "the client copied the defaults into $folder"
    beside=$home/build/bin/Ringcast_Client.ini
    [ -s "$beside" ] || e2e_fail "the client kept no settings beside itself"
    ! grep -Eq 'popup|automatisch' "$beside" || e2e_fail "the client took the settings for new users: $(cat "$beside")"
    ;;
*)
    e2e_fail "unknown scenario $scenario"
    ;;
esac
echo "firststart $scenario: ok"
