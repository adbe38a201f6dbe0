#!/usr/bin/env bash
# Ringcast_Client under a flood of random and of hostile datagrams, across two private hosts
# (tests/e2e/lib.sh): the sender (bench/flood_send.py) broadcasts from the server host, the client listens on
# the client host. Datagrams with a valid token are built by ringcast-flood-datagrams with the stage library.
#
#   1. Flood (offscreen, popups off, debug on): N random datagrams (random bytes, random digits and broken real
#      datagrams; lengths up to the UDP maximum of 65,507 bytes), then N datagrams with a valid token and
#      hostile fields in eight kinds (markup with a red picture, red letters and a red table; an 8 KiB name;
#      NUL bytes; floods of line breaks, written "\n" as the phone book does and as raw CR/LF bytes, every
#      100th as long as a datagram allows; fake log lines and terminal escapes; the biggest datagram there is;
#      only separators and backslashes; long texts in the label fields), then one ordinary datagram that must
#      arrive. Popups are off here because a popup holds back the next datagram for its countdown (at least
#      one second each), which would make 10,000 datagrams take hours; with popups off the client does all
#      the rest of its work for each datagram (reading, token check, log lines, the popup's fields and memo
#      are still filled).
#      Sending is paced by the client: "handled" is its own log line per datagram on standard error
#      ("! ANRUF ! ANRUF ! ANRUF !" for an accepted one, "Token war fehlerhaft." for a refused one), and only
#      as many datagrams are left unhandled as surely fit into its socket receive buffer, so the counts say
#      what the client did, not what the kernel dropped. "extra" counts handling lines beyond one per
#      datagram: a name that could fake a log line would show there.
#      VmRSS from /proc: before, every 1,000 datagrams, after each flood.
#   2. Markup check (a private Xvfb display; skipped without Xvfb/ImageMagick): a second client with popups on
#      (closing themselves after 2 s) gets one datagram of each hostile kind; while each popup is up, the
#      whole screen is photographed and its red pixels are counted. Any field shown as rich text would paint
#      the red picture, letters or table; shown as plain text, there is no red at all. To prove the count
#      can see rendered markup, the same markup is first shown by ringcast-flood-richtext in a rich-text label.
#
# Exit status 0 when the flooded client is still running, handled the final datagram, logged no extra
# handling lines and no sanitizer report (for a client built with -DRINGCAST_SANITIZE=ON), and (part 2) every
# popup was shown, without red, by a client that survived; 1 otherwise. Lost counts and memory are reported,
# not judged. About 3 minutes on 2 cores; the client's time goes mostly into the log lines of the names.
#   usage: bench/road_flood.sh [bin folder (build/bin)] [datagrams per flood (10000)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The windows' captions carry the version; CMakeLists.txt is where it is written down.
version=$(sed -n 's/^project(Ringcast VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"
# The X server's socket goes into a folder of our own (a mount namespace of our own with a tmpfs on
# /tmp/.X11-unix): /tmp is shared with other programs, and another X server that takes over or removes our
# socket file would otherwise cut our windows off the display in the middle of the run.
if [ "${RINGCAST_FLOOD_MNTNS:-}" != 1 ] && unshare -m --propagation private true 2>/dev/null; then
    RINGCAST_FLOOD_MNTNS=1 exec unshare -m --propagation private -- bash "$0" "$@"
fi
private_x=0
if [ "${RINGCAST_FLOOD_MNTNS:-}" = 1 ]; then
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null && private_x=1
fi

bin=$(cd "${1:-$here/../build/bin}" && pwd)
count=${2:-10000}
send="timeout 900 python3 $here/flood_send.py"
for program in Ringcast_Client ringcast-flood-datagrams; do
    [ -x "$bin/$program" ] || e2e_fail "$bin/$program is missing (cmake --build <dir> --target $program)"
done
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP
verdict=0

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "-"; }
# A value of a "key=value" word in the sender's summary line.
field() { sed -E "s/.* $2=([^ ]*).*/\1/" <<<"$1"; }

# start_client <folder> <log> <settings...>: sets CLIENT_PID.
start_client() {
    local dir=$1 log=$2
    shift 2
    e2e_program_folder "$dir" "$bin/Ringcast_Client"
    e2e_settings "$dir/Ringcast_Client.ini" "automatisch_aktivieren=1" "$@"
    on_client_bg "$log" env HOME="$dir" "$dir/Ringcast_Client"
    CLIENT_PID=$!
    e2e_wait_for "$log" '> System aktiviert\.' 30 >/dev/null || e2e_fail "the client did not activate"
}

stop_client() {
    kill "$1" 2>/dev/null || true
    local _
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# A client built with the sanitizers reports memory errors and undefined behaviour on its standard error.
sanitizer_check() {
    local n
    n=$(grep -Ec 'ERROR: AddressSanitizer|runtime error:' "$1" || true)
    [ "$n" = 0 ] && return 0
    echo "sanitizer reports in $(basename "$1"): $n"
    grep -E -m 3 -A 8 'ERROR: AddressSanitizer|runtime error:' "$1" | cut -c1-200
    verdict=1
}

convert -size 300x100 xc:'#ff0000' "$tmp/red.png" 2>/dev/null || : >"$tmp/red.png"
"$bin/ringcast-flood-datagrams" mutated 2500 "$tmp/mutated.bin" 1

echo "== client flood, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $count datagrams per flood"
export QT_QPA_PLATFORM=offscreen
start_client "$tmp/client" "$tmp/client.log" "popup_aktivieren=0" "debug=1"
pid=$CLIENT_PID
# The socket's receive buffer on the client host; half of it is the sender's budget.
budget=$(($(on_client cat /proc/sys/net/core/rmem_default) / 2))
sleep 1
rss0=$(rss $pid)
echo "client active (pid $pid), VmRSS=$rss0 kB, receive buffer budget $budget bytes"

random=$($send --log "$tmp/client.log" --pid $pid --label random --random "$count" --seed 1 \
    --mutated "$tmp/mutated.bin" --count-invalid --budget "$budget")
echo "$random"
rss1=$(rss $pid)

# Built just before sending: their tokens hold for a quarter of an hour.
"$bin/ringcast-flood-datagrams" hostile "$count" "$tmp/hostile.bin" "$tmp/red.png"
hostile=$($send --log "$tmp/client.log" --pid $pid --label hostile --records "$tmp/hostile.bin" --budget "$budget")
echo "$hostile"
rss2=$(rss $pid)
rm -f "$tmp/hostile.bin"

"$bin/ringcast-flood-datagrams" normal "Zum Schluss $$" "$tmp/final.bin"
$send --log "$tmp/client.log" --pid $pid --label final --records "$tmp/final.bin" >/dev/null || true
final=0
e2e_wait_for "$tmp/client.log" "^\[[^]]*\] Zum Schluss $$\$" 20 >/dev/null && final=1
alive=0
kill -0 $pid 2>/dev/null && alive=1
errors=$(grep -c '^\[[^]]*\] ! Fehler' "$tmp/client.log" || true)
echo "log: $(wc -l <"$tmp/client.log") lines, $(du -m "$tmp/client.log" | cut -f1) MB; error lines ('! Fehler'): $errors"

table_row() {
    local sent handled seconds
    sent=$(field "$2" sent) handled=$(field "$2" handled) seconds=$(field "$2" seconds)
    printf '| %s | %s | %s (%s + %s) | %s | %s | %s s | %s/s | %s |\n' "$1" "$sent" "$handled" "$(field "$2" accepted)" \
        "$(field "$2" refused)" "$(field "$2" lost)" "$(field "$2" extra)" "$seconds" \
        "$(awk -v n="$handled" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')" \
        "$(field "$2" rss_kb | awk -F, '{ print $1 " → " $NF }')"
}
# The spread of VmRSS over the second half of a flood's samples: flat memory stays within a narrow band.
second_half() { field "$1" rss_kb | tr ',' '\n' | awk '{ v[NR] = $1 } END { lo = hi = v[int(NR / 2) + 1];
    for (i = int(NR / 2) + 1; i <= NR; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] } print lo "–" hi }'; }
echo
echo "| flood | sent | handled (accepted + refused) | lost | extra | time | rate | VmRSS kB start → end |"
echo "|---|---|---|---|---|---|---|---|"
table_row "random" "$random"
table_row "hostile" "$hostile"
echo
echo "VmRSS every 1,000 datagrams (kB): random $(field "$random" rss_kb | tr ',' ' ')"
echo "                                  hostile $(field "$hostile" rss_kb | tr ',' ' ')"
echo "VmRSS: before $rss0 kB, after the random flood $rss1 kB, after the hostile flood $rss2 kB;" \
    "second half of the hostile flood within $(second_half "$hostile") kB"
echo "final ordinary datagram handled: $final; client alive: $alive"
[ "$final" = 1 ] && [ "$alive" = 1 ] || verdict=1
[ "$(field "$random" extra)" = 0 ] && [ "$(field "$hostile" extra)" = 0 ] || verdict=1
stop_client $pid
sanitizer_check "$tmp/client.log"

# Part 2: the same hostile kinds in real popups on a private X display.
if command -v Xvfb >/dev/null && command -v xwininfo >/dev/null && command -v import >/dev/null &&
    [ -x "$bin/ringcast-flood-richtext" ]; then
    e2e_start_xvfb 1280x1024x24
    export DISPLAY=$E2E_DISPLAY QT_QPA_PLATFORM=xcb

    [ $private_x = 1 ] || echo "note: the X socket folder is shared with other programs (no private mount namespace)"
    # Red pixels on the whole screen (pure red within a fuzz of 30 %); "-" when no screenshot could be taken.
    red_pixels() {
        if timeout 20 import -window root "$1" 2>>"$tmp/import.log" &&
            timeout 20 convert "$1" -fuzz 30% -fill black +opaque '#ff0000' -fill white -opaque '#ff0000' \
                -format '%[fx:round(mean*w*h)]' info: 2>>"$tmp/import.log"; then
            return 0
        fi
        echo "-"
    }
    # Viewable top-level windows titled like the client's windows.
    client_windows() {
        local id n=0
        for id in $(timeout 5 xwininfo -root -children 2>/dev/null | awk -v title="\" Ringcast Client V$version\"" 'index($0, title) { print $1 }'); do
            timeout 5 xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && n=$((n + 1))
        done
        echo $n
    }
    accepted() { grep -c '^\[[^]]*\] ! ANRUF ! ANRUF ! ANRUF !$' "$1" || true; }

    python3 - "$tmp/red.png" >"$tmp/markup.txt" <<'PY'
import sys
image = sys.argv[1]
print(f'<font color="#ff0000" size="7">ROT ROT ROT</font><img src="{image}" width="300" height="100">'
      f'<table bgcolor="#ff0000" width="300"><tr><td>rot</td></tr></table>', end="")
PY
    "$bin/ringcast-flood-richtext" "$tmp/markup.txt" >"$tmp/control.out" 2>"$tmp/control.log" &
    control_pid=$!
    e2e_track $control_pid
    e2e_wait_for "$tmp/control.out" '^shown$' 20 >/dev/null || e2e_fail "the rich-text control did not show"
    control_red=$(red_pixels "$tmp/control.png")
    stop_client $control_pid
    echo
    echo "markup check: the same markup in a rich-text label paints $control_red red pixels (the check sees it)"
    [ "$control_red" != - ] && [ "$control_red" -ge 10000 ] || {
        echo "the screenshot check cannot see rendered markup here"
        verdict=1
    }

    start_client "$tmp/popups" "$tmp/popups.log" "popup_aktivieren=1" "popups_schliessen=1" "popups_timeout=2"
    pid=$CLIENT_PID
    sleep 1
    baseline=$(red_pixels "$tmp/baseline.png")
    "$bin/ringcast-flood-datagrams" hostile 8 "$tmp/kinds.bin" "$tmp/red.png"
    shown=0 worst=0
    for kind in 0 1 2 3 4 5 6 7; do
        $send --log "$tmp/popups.log" --pid $pid --label "kind $kind" --records "$tmp/kinds.bin" --index $kind \
            --stall 1 >/dev/null || true
        deadline=$((SECONDS + 10))
        windows=0
        while [ $SECONDS -lt $deadline ]; do
            if [ "$(accepted "$tmp/popups.log")" -gt $kind ]; then
                windows=$(client_windows)
                [ "$windows" -ge 2 ] && break
            fi
            sleep 0.05
        done
        sleep 0.3 # the popup's first paint
        red=$(red_pixels "$tmp/popup-$kind.png")
        [ "$windows" -ge 2 ] && shown=$((shown + 1))
        if [ "$red" = - ] || [ "$baseline" = - ]; then
            worst=-
        elif [ "$worst" != - ] && [ $((red - baseline)) -gt "$worst" ]; then
            worst=$((red - baseline))
        fi
        printf 'popup of kind %d: shown=%d, red pixels %s (without popup %s)\n' $kind \
            "$([ "$windows" -ge 2 ] && echo 1 || echo 0)" "$red" "$baseline"
        # Wait until this popup has closed itself before the next datagram.
        deadline=$((SECONDS + 10))
        while [ $SECONDS -lt $deadline ] && [ "$(client_windows)" -ge 2 ]; do sleep 0.1; done
    done
    popup_alive=0
    kill -0 $pid 2>/dev/null && popup_alive=1
    echo "popups shown $shown of 8, most red pixels beyond the empty screen: $worst (- = a screenshot failed)," \
        "client alive: $popup_alive"
    [ $shown = 8 ] && [ "$worst" = 0 ] && [ $popup_alive = 1 ] || verdict=1
    stop_client $pid
    sanitizer_check "$tmp/popups.log"
else
    echo "markup check skipped: needs Xvfb, xwininfo, ImageMagick and ringcast-flood-richtext"
fi

echo
[ $verdict = 0 ] && echo "RESULT: pass" || echo "RESULT: FAIL"
exit $verdict
