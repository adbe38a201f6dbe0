#!/usr/bin/env bash
# Window placement as a user sees it: the real programs on a private X display under a real window manager
# (openbox), whose frames and title bars put a window's frame corner and its client area's corner apart. A
# window's place is told by its frame's top left corner, the corner that "CoordX" and "CoordY" store.
#   usage: placement.sh <bin folder> <scenario>
# Scenarios:
#   client-restarts, server-restarts  stored places for the main window, the options and the about window;
#           three starts, each opening the options and the about window through the menu and ending through
#           Datei/Beenden: every window comes up with its frame at its stored corner, and the stored values
#           stay as they were from start to start
#   client-unstored, server-unstored  no stored place: the main window, where the window manager put it,
#           comes back to that place after Über, Optionen, and going to a real tray (trayer) and back, while
#           another program's window overlaps that place; the about window comes back to its own first place
#           when opened again
#   stored-edges  stored values at their edges (negative, beyond every screen, the limits of an int, more
#           digits than an int has, leading zeros, letters, bytes that are no text): a window goes where the
#           values say when its title bar is then on the screen, and stays where the window manager puts it
#           otherwise; the next save stores where it was seen
#   client-dialogs, server-dialogs  on a 1366x768 screen, no stored place for any window but the main one:
#           each window the menus open comes up with its frame centred on the main window's frame and wholly
#           on the screen, buttons included; dragged elsewhere by its title bar and closed, it opens again
#           where the user left it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "$1" && pwd)
scenario=$2
e2e_begin
tmp=$E2E_TMP
command -v openbox >/dev/null || e2e_fail "openbox is missing (scripts/setup --for test installs it)"
case "$scenario" in
*-dialogs) readonly SCREEN_WIDTH=1366 SCREEN_HEIGHT=768 ;;
*) readonly SCREEN_WIDTH=1024 SCREEN_HEIGHT=768 ;;
esac
e2e_start_xvfb "${SCREEN_WIDTH}x${SCREEN_HEIGHT}x24"
e2e_start_window_manager
export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb
# No session bus: the tray is the X display's own (trayer), and no notification service is asked.
unset DBUS_SESSION_BUS_ADDRESS

readonly ABOUT_SIZE=700x330

# side <client|server>: the program and the sizes of its main and options windows.
side() {
    case "$1" in
    client) PROG=Ringcast_Client MAIN_SIZE=443x291 OPTIONS_SIZE=330x285 ;;
    server) PROG=Ringcast_Server MAIN_SIZE=460x360 OPTIONS_SIZE=340x400 ;;
    *) e2e_fail "no side $1" ;;
    esac
    DIR=$tmp/$1
    INI=$DIR/$PROG.ini
    mkdir -p "$DIR" "$tmp/home"
    cp "$bin/$PROG" "$DIR/"
}

# The viewable windows of the programs (their title begins with " Ringcast ", the call list's with
# "Anrufliste –" before it), one line each: "id WxH frameX frameY clientX clientY frameW frameH". The frame
# corner is the client area's corner less the frame's left and top extents, as the window manager announces
# them; the frame's size is the client area's with all four extents.
program_windows() {
    local id info w h ax ay ext left right top bottom
    for id in $(xwininfo -root -tree 2>/dev/null | grep -E '"(Anrufliste –)? Ringcast ' | grep -v ' 1x1+' | awk '{ print $1 }'); do
        info=$(xwininfo -id "$id" 2>/dev/null) || continue
        grep -q 'Map State: IsViewable' <<<"$info" || continue
        ext=$(xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null |
            sed -nE 's/.*= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)$/\1 \2 \3 \4/p')
        [ -n "$ext" ] || continue # not framed yet
        read -r left right top bottom <<<"$ext"
        ax=$(awk '/Absolute upper-left X/ { print $4 }' <<<"$info")
        ay=$(awk '/Absolute upper-left Y/ { print $4 }' <<<"$info")
        w=$(awk '/^ *Width:/ { print $2 }' <<<"$info")
        h=$(awk '/^ *Height:/ { print $2 }' <<<"$info")
        echo "$id ${w}x$h $((ax - left)) $((ay - top)) $ax $ay $((w + left + right)) $((h + top + bottom))"
    done
}

# wait_window <WxH> <what>: waits until the one viewable program window is of that size and reads the same
# twice in a row (the window manager is done placing it); sets WIN_ID, FRAME_X, FRAME_Y, CLIENT_X, CLIENT_Y.
wait_window() {
    local size=$1 what=$2 deadline=$((SECONDS + 15)) now before=""
    while [ $SECONDS -lt $deadline ]; do
        now=$(program_windows)
        if [ "$(wc -l <<<"$now")" = 1 ] && [ "$(awk '{ print $2 }' <<<"$now")" = "$size" ]; then
            if [ "$now" = "$before" ]; then
                read -r WIN_ID _ FRAME_X FRAME_Y CLIENT_X CLIENT_Y FRAME_W FRAME_H <<<"$now"
                return 0
            fi
            before=$now
        else
            before=""
        fi
        sleep 0.1
    done
    screenshot "no-$what"
    e2e_fail "the $what ($size) did not show; viewable: $(program_windows | tr '\n' ';')"
}

# With RINGCAST_SCREENSHOT_DIR set, a picture of the whole display at this step.
screenshot() {
    [ -n "${RINGCAST_SCREENSHOT_DIR:-}" ] || return 0
    mkdir -p "$RINGCAST_SCREENSHOT_DIR"
    import -window root "$RINGCAST_SCREENSHOT_DIR/$scenario-$1.png" 2>/dev/null || true
}

# expect_frame <what> <x> <y>: the window that wait_window found has its frame corner there.
expect_frame() {
    [ "$FRAME_X,$FRAME_Y" = "$2,$3" ] || {
        screenshot "misplaced-$1"
        e2e_fail "$1 of $PROG: frame at $FRAME_X,$FRAME_Y, expected $2,$3 (run $RUN)"
    }
}

# menu <keys...>: opens Datei with a click on the main window's menu bar and goes on with the keys: Right
# goes to System with its first entry Optionen selected, Left round to "?" with Über, Down to Beenden.
menu() {
    e2e_open_menu "$PROG" $((CLIENT_X + 15)) $((CLIENT_Y + 10))
    python3 "$here/xpress.py" "$@"
}

start_program() {
    HOME=$tmp/home "$DIR/$PROG" >>"$tmp/$PROG.log" 2>&1 </dev/null &
    PID=$!
    e2e_track "$PID"
}

# Ends the program through Datei/Beenden, as a user does, and waits until it has ended.
quit_program() {
    menu Down Return
    local _
    for _ in $(seq 200); do
        kill -0 "$PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$PID" 2>/dev/null && e2e_fail "$PROG did not end through Datei/Beenden"
    wait "$PID" 2>/dev/null || true
}

# stored <section> <key>: the value in the settings file, as the program reads it (first match).
stored() {
    tr -d '\r' <"$INI" | awk -v section="[$1]" -v key="$2" '
        $0 == section { inside = 1; next }
        /^\[/ { inside = 0 }
        inside && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }'
}

expect_stored() {
    local got
    got="$(stored "Window->$1" CoordX),$(stored "Window->$1" CoordY)"
    [ "$got" = "$2,$3" ] || e2e_fail "stored place of $1 after run $RUN: $got, expected $2,$3"
}

# A dialog through the menu: it shows with its frame at <x> <y> ("-" for anywhere, remembered in
# DIALOG_X, DIALOG_Y), Escape closes it, and the main window is back at its frame corner <main x> <main y>.
dialog_roundtrip() {
    local what=$1 size=$2 keys=$3 x=$4 y=$5 mainx=$6 mainy=$7
    menu $keys Return
    wait_window "$size" "$what"
    screenshot "$what-$RUN"
    [ "$x" = - ] || expect_frame "$what" "$x" "$y"
    DIALOG_X=$FRAME_X DIALOG_Y=$FRAME_Y
    python3 "$here/xpress.py" Escape
    wait_window "$MAIN_SIZE" "main window after the $what"
    expect_frame "main window after the $what" "$mainx" "$mainy"
}

restarts() {
    side "$1"
    local main=(100 50) options=(520 90) about=(60 400)
    e2e_settings "$INI" "[Window->Form1]" "CoordX=${main[0]}" "CoordY=${main[1]}" \
        "[Window->Form2]" "CoordX=${options[0]}" "CoordY=${options[1]}" \
        "[Window->Fueber]" "CoordX=${about[0]}" "CoordY=${about[1]}"
    for RUN in 1 2 3; do
        start_program
        wait_window "$MAIN_SIZE" "main window"
        screenshot "main-$RUN"
        expect_frame "main window" "${main[@]}"
        dialog_roundtrip options "$OPTIONS_SIZE" Right "${options[@]}" "${main[@]}"
        dialog_roundtrip about "$ABOUT_SIZE" Left "${about[@]}" "${main[@]}"
        quit_program
        expect_stored Form1 "${main[@]}"
        expect_stored Form2 "${options[@]}"
        expect_stored Fueber "${about[@]}"
    done
}

start_tray() {
    command -v trayer >/dev/null || e2e_fail "trayer is missing (scripts/setup --for test installs it)"
    trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
        >"$tmp/trayer.log" 2>&1 </dev/null &
    local tray=$! _
    e2e_track "$tray"
    for _ in $(seq 300); do
        # Read whole: grep -q ending the pipe early would fail it under pipefail.
        grep -qF '"panel": ("panel" "trayer")' <<<"$(xwininfo -root -tree 2>/dev/null)" && return 0
        kill -0 "$tray" 2>/dev/null || break
        sleep 0.05
    done
    e2e_fail "trayer did not come up: $(tail -n 3 "$tmp/trayer.log"); $(xwininfo -root -tree | grep -i tray)"
}

# The program's icon in the tray, once it is shown there: "X Y" of its middle.
wait_tray_icon() {
    local _ line
    for _ in $(seq 200); do
        line=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$PROG\": (\"$PROG\"" |
            grep -E ' [0-9]x[0-9]+\+| [1-4][0-9]x[0-9]+\+' | head -n 1 || true)
        if [ -n "$line" ] && [ -z "$(program_windows)" ]; then
            sed -E 's/.* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+).*/\1 \2 \3 \4/' <<<"$line" |
                awk '{ print $3 + int($1 / 2), $4 + int($2 / 2) }'
            return 0
        fi
        sleep 0.05
    done
    e2e_fail "the main window of $PROG did not go to the tray; viewable: $(program_windows | tr '\n' ';')"
}

# start_other_window <x> <y>: another program's window on the desktop (xev's), as a user has them, there: a
# window manager that places windows where they overlap the least would put a window that comes back without
# its own place somewhere else now.
start_other_window() {
    xev -geometry "300x200+$1+$2" >/dev/null 2>&1 </dev/null &
    e2e_track $!
    local _
    for _ in $(seq 200); do
        grep -qF '"Event Tester"' <<<"$(xwininfo -root -tree 2>/dev/null)" && return 0
        sleep 0.05
    done
    e2e_fail "the other window (xev) did not show"
}

unstored() {
    side "$1"
    start_tray
    RUN=1
    start_program
    wait_window "$MAIN_SIZE" "main window"
    local mainx=$FRAME_X mainy=$FRAME_Y
    start_other_window $((mainx + 40)) $((mainy + 120))
    dialog_roundtrip about "$ABOUT_SIZE" Left - - "$mainx" "$mainy"
    local aboutx=$DIALOG_X abouty=$DIALOG_Y
    dialog_roundtrip options "$OPTIONS_SIZE" Right - - "$mainx" "$mainy"
    dialog_roundtrip about "$ABOUT_SIZE" Left "$aboutx" "$abouty" "$mainx" "$mainy"

    python3 "$here/xiconify.py" "$WIN_ID"
    local icon
    icon=$(wait_tray_icon)
    screenshot tray
    # shellcheck disable=SC2086 # "X Y"
    python3 "$here/xclick.py" $icon
    wait_window "$MAIN_SIZE" "main window back from the tray"
    expect_frame "main window back from the tray" "$mainx" "$mainy"
    quit_program
    expect_stored Form1 "$mainx" "$mainy"
}

# One start with the given raw CoordX and CoordY of the main window; sets FRAME_X, FRAME_Y.
start_with() {
    e2e_settings "$INI" "[Window->Form1]" "CoordX=$1" "CoordY=$2"
    start_program
    wait_window "$MAIN_SIZE" "main window"
}

stored_edges() {
    side client
    RUN=0
    # Where the window manager puts the window of its own accord.
    rm -f "$INI"
    start_program
    wait_window "$MAIN_SIZE" "main window"
    local wmx=$FRAME_X wmy=$FRAME_Y
    quit_program
    # CoordX, CoordY, and where the frame must be: "wm" for the window manager's own place.
    local cases=(
        "-8 -8 -8 -8"                             # a maximized window's frame on another system
        "0300 0050 300 50"                        # leading zeros
        "5000 5000 wm"                            # beyond every screen
        "-30000 40 wm"                            # far to the left
        "300 -200 wm"                             # title bar above the screen
        "1000 50 wm"                              # nearly all right of the screen: no title bar to take
        "2147483647 2147483647 wm"                # the largest int
        "-2147483648 -2147483648 wm"              # the smallest int
        "99999999999 300 0 300"                   # more digits than an int has: the current left edge
        "12abc Oben wm"                           # letters
    )
    local c x y ex ey
    for c in "${cases[@]}"; do
        RUN=$((RUN + 1))
        read -r x y ex ey <<<"$c"
        if [ "$ex" = wm ]; then ex=$wmx ey=$wmy; fi
        start_with "$x" "$y"
        screenshot "edge-$RUN"
        expect_frame "main window stored at $x,$y" "$ex" "$ey"
        quit_program
        expect_stored Form1 "$ex" "$ey"
    done
    # Bytes that are no text at all (a NUL, an invalid UTF-8 sequence, an escape) in both values.
    RUN=$((RUN + 1))
    printf '[Window->Form1]\r\nCoordX=\x00\xff\x1b[2J\r\nCoordY=\xc3(\x00\r\n' >"$INI"
    start_program
    wait_window "$MAIN_SIZE" "main window"
    expect_frame "main window stored as bytes that are no text" "$wmx" "$wmy"
    quit_program
    expect_stored Form1 "$wmx" "$wmy"
}

# wait_dialog <what>: waits until one program window besides the main window (MAIN_ID) is viewable and reads
# the same twice in a row; sets DLG_ID, DLG_X, DLG_Y (its frame's corner), DLG_W, DLG_H (its frame's size).
wait_dialog() {
    local what=$1 deadline=$((SECONDS + 15)) now before=""
    while [ $SECONDS -lt $deadline ]; do
        now=$(program_windows | grep -v "^$MAIN_ID " || true)
        if [ -n "$now" ] && [ "$(wc -l <<<"$now")" = 1 ] && [ "$now" = "$before" ]; then
            read -r DLG_ID _ DLG_X DLG_Y _ _ DLG_W DLG_H <<<"$now"
            return 0
        fi
        before=$now
        sleep 0.1
    done
    screenshot "no-$what"
    e2e_fail "the $what did not show; viewable: $(program_windows | tr '\n' ';')"
}

# Waits until the main window is the only program window again.
wait_dialog_closed() {
    local what=$1 _
    for _ in $(seq 150); do
        [ -z "$(program_windows | grep -v "^$MAIN_ID " || true)" ] && return 0
        sleep 0.1
    done
    e2e_fail "the $what did not close"
}

# The windows the menus open, as "what keys": keys from Datei (Right: System with its first entry selected,
# Right Right: the next menu, Left: "?"). None has a stored place; the main window has one, off the screen's
# middle, so that a window centred on the screen instead of on it is told apart.
dialogs() {
    side "$1"
    local main=(300 120) entries
    if [ "$1" = server ]; then
        entries=("options Right" "settings Right Down Down Down" "phone-book Right Right"
            "contacts-sync Right Right Down Down Down Down" "about Left")
    else
        entries=("options Right" "key Right Down Down" "mqtt Right Down Down Down" "call-list Right Down Down Down Down"
            "about Left")
    fi
    e2e_settings "$INI" "[Window->Form1]" "CoordX=${main[0]}" "CoordY=${main[1]}"
    RUN=1
    start_program
    wait_window "$MAIN_SIZE" "main window"
    expect_frame "main window" "${main[@]}"
    MAIN_ID=$WIN_ID
    local mainw=$FRAME_W mainh=$FRAME_H entry what keys dx dy
    for entry in "${entries[@]}"; do
        read -r what keys <<<"$entry"
        # shellcheck disable=SC2086 # the keys, one word each
        menu $keys Return
        wait_dialog "$what"
        screenshot "$what-first"
        dx=$((2 * DLG_X + DLG_W - 2 * main[0] - mainw))
        dy=$((2 * DLG_Y + DLG_H - 2 * main[1] - mainh))
        [ "${dx#-}" -le 6 ] && [ "${dy#-}" -le 6 ] || e2e_fail "the $what of $PROG (frame ${DLG_W}x$DLG_H at" \
            "$DLG_X,$DLG_Y) is not centred on the main window (frame ${mainw}x$mainh at ${main[0]},${main[1]})"
        [ "$DLG_X" -ge 0 ] && [ "$DLG_Y" -ge 0 ] && [ $((DLG_X + DLG_W)) -le $SCREEN_WIDTH ] &&
            [ $((DLG_Y + DLG_H)) -le $SCREEN_HEIGHT ] || e2e_fail "the $what of $PROG (frame ${DLG_W}x$DLG_H" \
            "at $DLG_X,$DLG_Y) is not wholly on the ${SCREEN_WIDTH}x$SCREEN_HEIGHT screen"
        # Dragged by its title bar (a few pixels into the frame, right of the window menu's button).
        local fromx=$((DLG_X + DLG_W / 2)) fromy=$((DLG_Y + 8)) movedx movedy
        movedx=$((DLG_X > 200 ? DLG_X - 180 : DLG_X + 180)) movedy=$((DLG_Y > 100 ? DLG_Y - 60 : DLG_Y + 60))
        python3 "$here/xclick.py" "$fromx" "$fromy" $((fromx + movedx - DLG_X)) $((fromy + movedy - DLG_Y))
        wait_dialog "$what after the drag"
        [ "$DLG_X,$DLG_Y" = "$movedx,$movedy" ] ||
            e2e_fail "the $what was dragged to $DLG_X,$DLG_Y, not to $movedx,$movedy"
        python3 "$here/xpress.py" Escape
        wait_dialog_closed "$what"
        # shellcheck disable=SC2086 # the keys, one word each
        menu $keys Return
        wait_dialog "$what opened again"
        screenshot "$what-again"
        [ "$DLG_X,$DLG_Y" = "$movedx,$movedy" ] ||
            e2e_fail "the $what of $PROG opened again at $DLG_X,$DLG_Y, not where it was left ($movedx,$movedy)"
        python3 "$here/xpress.py" Escape
        wait_dialog_closed "$what"
    done
    quit_program
}

case "$scenario" in
client-dialogs) dialogs client ;;
server-dialogs) dialogs server ;;
client-restarts) restarts client ;;
server-restarts) restarts server ;;
client-unstored) unstored client ;;
server-unstored) unstored server ;;
stored-edges) stored_edges ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS $scenario"
