#!/usr/bin/env bash
# Shared pieces of the end-to-end tests and the demo: two "computers" in private network namespaces joined by a
# veth pair, temporary program folders, and waiting for log lines. Nothing here ever reaches the machine's own
# network: everything that sends runs inside namespaces that this script creates.
#
# Layout after e2e_setup_hosts:
#   server host  = the namespace of this script   v0 10.77.0.1/24, default route via v0
#   client host  = a second namespace (on_client)  v1 10.77.0.2/24, default route via v1
# A broadcast to 255.255.255.255 from the server host leaves through v0 and arrives on the client host.

# Re-runs the calling script inside a fresh network namespace unless it already runs in one of ours.
e2e_enter_namespace() {
    if [ "${RINGCAST_E2E_NETNS:-}" != 1 ]; then
        local flags=-n
        [ "$(id -u)" = 0 ] || flags=-rn
        RINGCAST_E2E_NETNS=1 exec unshare "$flags" --kill-child -- bash "$0" "$@"
    fi
}

E2E_PIDS=()
E2E_GROUPS=() # process groups that must go as a whole (a server and its workers)
E2E_TMP=""

# e2e_start_scenario <bin folder> <scenario>: what every scenario script does first, inside its namespace: sets
# bin and scenario, runs the programs offscreen, makes the temporary folder (tmp) and the two hosts.
e2e_start_scenario() {
    bin=$(cd "$1" && pwd)
    scenario=$2
    export QT_QPA_PLATFORM=offscreen
    e2e_begin
    e2e_setup_hosts
    tmp=$E2E_TMP
}

e2e_cleanup() {
    local status=$?
    set +e
    local pid i
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    # Programs get three seconds to end; whatever is left after that is killed.
    for i in $(seq 30); do
        local alive=0
        for pid in "${E2E_PIDS[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for pid in "${E2E_PIDS[@]}"; do
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for pid in "${E2E_GROUPS[@]}"; do
        kill -9 -- "-$pid" 2>/dev/null
    done
    if [ -n "$E2E_TMP" ] && [ -z "${RINGCAST_KEEP_TMP:-}" ]; then
        rm -rf "$E2E_TMP"
    fi
    exit "$status"
}

# Creates the temporary folder and arranges the cleanup.
e2e_begin() {
    E2E_TMP=$(mktemp -d /tmp/ringcast-e2e-XXXXXX)
    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM
}

# Remembers a background process so that the cleanup ends it.
e2e_track() { E2E_PIDS+=("$1"); }

# e2e_new_host: one more "computer", a network namespace held open by a sleeping process (commands enter it
# with nsenter --net=/proc/$E2E_HOST_PID/ns/net); sets E2E_HOST_PID once the namespace stands.
e2e_new_host() {
    unshare -n sleep infinity &
    E2E_HOST_PID=$!
    e2e_track "$E2E_HOST_PID"
    local _
    for _ in $(seq 100); do
        [ "$(readlink /proc/$E2E_HOST_PID/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
        sleep 0.01
    done
}

# e2e_link_host <host pid> <interface here> <interface there> <address here> <address there>: a cable (veth)
# from this namespace to the host, both ends up with their addresses (a /24); the host's loopback comes up too.
e2e_link_host() {
    local host=$1 here=$2 there=$3
    ip link add "$here" type veth peer name "$there"
    ip link set "$there" netns "$host"
    ip addr add "$4/24" dev "$here"
    ip link set "$here" up
    nsenter --net="/proc/$host/ns/net" -- ip link set lo up
    nsenter --net="/proc/$host/ns/net" -- ip addr add "$5/24" dev "$there"
    nsenter --net="/proc/$host/ns/net" -- ip link set "$there" up
}

e2e_setup_hosts() {
    ip link set lo up
    e2e_new_host
    CLIENT_NS_PID=$E2E_HOST_PID
    e2e_link_host "$CLIENT_NS_PID" v0 v1 10.77.0.1 10.77.0.2
    ip route add default dev v0
    on_client ip route add default dev v1
}

# Runs a command on the client host.
on_client() { nsenter --net="/proc/$CLIENT_NS_PID/ns/net" -- "$@"; }

# Starts a program on the client host in the background and tracks it: on_client_bg <stderr file> <command...>
on_client_bg() {
    local log=$1
    shift
    nsenter --net="/proc/$CLIENT_NS_PID/ns/net" -- "$@" 2>"$log" >/dev/null </dev/null &
    e2e_track $!
}

# e2e_on_host_bg <host pid> <command...>: starts a program on that host (see e2e_new_host) in the background and
# tracks it; redirections go on the call, and $! is the program's PID afterwards. A shell function put in the
# background instead runs in a subshell of its own: $! would name that subshell, and the cleanup would end it
# and leave the program running, and with it the host's namespace.
e2e_on_host_bg() {
    local host=$1
    shift
    nsenter --net="/proc/$host/ns/net" -- "$@" &
    e2e_track $!
}

# e2e_start_kamailio <host pid> <address> <log>: a telephone system (kamailio) on that host (see e2e_new_host),
# listening on <address>:5060 (UDP and TCP) as registrar with digest authentication (extension 100, password
# "geheim") that rings every contact of an extension at once. It runs in a process group of its own with its
# workers; the cleanup ends the whole group.
e2e_start_kamailio() {
    local host=$1 address=$2 log=$3
    local run=$E2E_TMP/kamailio-run cfg=$E2E_TMP/kamailio.cfg m _
    mkdir -p "$run"
    {
        printf '#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n'
        printf 'listen=udp:%s:5060\nlisten=tcp:%s:5060\n' "$address" "$address"
        printf 'mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"\n'
        for m in kex corex tm tmx sl rr pv maxfwd usrloc registrar textops siputils xlog auth; do
            printf 'loadmodule "%s.so"\n' "$m"
        done
        cat <<'CFG'
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 60)
modparam("registrar", "max_expires", 3600)
modparam("tm", "fr_inv_timer", 60000)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (has_totag()) {
    if (loose_route() || uri != myself) { t_relay(); exit; }
    if (is_method("ACK")) { if (t_check_trans()) t_relay(); exit; }
    sl_send_reply("404", "Not here"); exit;
  }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  t_check_trans();
  loose_route();
  if (is_method("REGISTER")) {
    if (!pv_www_authenticate("$td", "geheim", "0")) { www_challenge("$td", "0"); exit; }
    if (!save("location")) sl_reply_error();
    exit;
  }
  if (is_method("OPTIONS")) { sl_send_reply("200", "OK"); exit; }
  if (is_method("INVITE")) {
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_relay(); exit;
  }
  sl_send_reply("405", "Method Not Allowed");
}
CFG
    } >"$cfg"
    # setsid: a group of its own (it is no group leader here, so setsid execs it without a fork).
    e2e_on_host_bg "$host" setsid kamailio -f "$cfg" -DD -E -Y "$run" -m 32 -M 8 -w "$run" >"$log" 2>&1 </dev/null
    E2E_GROUPS+=("$!")
    local pid=$!
    # Up once it answers an OPTIONS on UDP, where the calls come (its TCP listener may be there earlier).
    for _ in $(seq 200); do
        nsenter --net="/proc/$host/ns/net" -- python3 - "$address" <<'PY' 2>/dev/null && return 0
import socket, sys
address = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 0))
s.settimeout(0.2)
port = s.getsockname()[1]
s.sendto((f"OPTIONS sip:{address} SIP/2.0\r\nVia: SIP/2.0/UDP {address}:{port};branch=z9hG4bK-up{port}\r\n"
          f"From: <sip:probe@{address}>;tag=up\r\nTo: <sip:{address}>\r\nCall-ID: up-{port}@{address}\r\n"
          "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n").encode(), (address, 5060))
sys.exit(0 if s.recv(2048).startswith(b"SIP/2.0 200") else 1)
PY
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    e2e_fail "kamailio did not come up: $(tail -n 20 "$log")"
}

# e2e_program_folder <folder> <program>: a folder holding a copy of the program, so that its settings and other
# files beside the program file land in that folder.
# A program that ran from there before is replaced by a rename, never written into: the kernel may still hold
# the file of a process that has just been reaped ("Text file busy").
e2e_program_folder() {
    local target
    target="$1/$(basename "$2")"
    mkdir -p "$1"
    cp "$2" "$target.new"
    mv -f "$target.new" "$target"
}

# e2e_wait_for <file> <extended regex> [seconds]: waits until a line of the file matches; prints it.
e2e_wait_for() {
    local file=$1 pattern=$2 seconds=${3:-10}
    local deadline=$((SECONDS + seconds))
    local line
    while [ $SECONDS -lt $deadline ]; do
        # One read per look: a file that is rewritten meanwhile must not match in one read and be empty in the
        # next.
        if [ -f "$file" ] && line=$(grep -E -m 1 -- "$pattern" "$file"); then
            printf '%s\n' "$line"
            return 0
        fi
        sleep 0.05
    done
    echo "timed out after ${seconds}s waiting for /$pattern/ in $file; it holds:" >&2
    [ -f "$file" ] && tail -n 30 "$file" >&2
    return 1
}

# e2e_wait_file <file>: waits (10 s at most) until the file exists, or fails the script.
e2e_wait_file() {
    local _
    for _ in $(seq 200); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    e2e_fail "$1 did not appear"
}

# Writes a settings file in the programs' own format (CR LF lines): section [optionen] with the given
# key=value lines; a "[section]" among them starts that section for the lines after it.
e2e_settings() {
    local file=$1
    shift
    printf '[optionen]\r\n' >"$file"
    local kv
    for kv in "$@"; do
        printf '%s\r\n' "$kv" >>"$file"
    done
}

# Starts the line simulator on loopback; sets LINESIM_PID, LINESIM_CAPI_PORT and LINESIM_CONTROL_PORT, and
# LINESIM_CALLMONITOR_PORT when it also plays a router's call monitor (--callmonitor HOST:PORT).
e2e_start_linesim() {
    local bin=$1 trace=$2
    shift 2
    # Emptied before the simulator starts, so the wait below never reads the ports of one that ran before.
    : >"$trace"
    "$bin/ringcast-linesim" serve --capi 127.0.0.1:0 --control 127.0.0.1:0 "$@" >>"$trace" 2>&1 </dev/null &
    LINESIM_PID=$!
    e2e_track "$LINESIM_PID"
    local line
    line=$(e2e_wait_for "$trace" '^listening capi=[0-9]+ control=[0-9]+' 10) || return 1
    LINESIM_CAPI_PORT=$(sed -E 's/^listening capi=([0-9]+) control=([0-9]+).*/\1/' <<<"$line")
    LINESIM_CONTROL_PORT=$(sed -E 's/^listening capi=([0-9]+) control=([0-9]+).*/\2/' <<<"$line")
    LINESIM_CALLMONITOR_PORT=$(sed -nE 's/.* callmonitor=([0-9]+).*/\1/p' <<<"$line")
}

# e2e_start_server <bin folder> [settings lines...]: Ringcast_Server from a fresh program folder
# ($E2E_TMP/server, automatic activation, a phone book with one entry, or a copy of the file E2E_SERVER_BOOK
# names), with libcapi20 pointed at the simulator (LINESIM_CAPI_PORT; a closed port when unset). The words of
# the array E2E_SERVER_PREFIX go in front of the program (a wrapper that ends in exec keeps SERVER_PID the
# server's). Its log goes to $E2E_TMP/server.log.
E2E_SERVER_PREFIX=()
E2E_SERVER_BOOK=""
e2e_start_server() {
    local bin=$1
    shift
    local dir=$E2E_TMP/server
    e2e_program_folder "$dir" "$bin/Ringcast_Server"
    e2e_settings "$dir/Ringcast_Server.ini" "automatisch_aktivieren=1" "$@"
    if [ -n "$E2E_SERVER_BOOK" ]; then
        cp "$E2E_SERVER_BOOK" "$dir/Ringcast_Server.tel"
    else
        printf '"49","30","1234567","Erika Mustermann"\r\n' >"$dir/Ringcast_Server.tel"
    fi
    e2e_capi_home "$E2E_TMP/server-home" "${LINESIM_CAPI_PORT:-1}"
    HOME="$E2E_TMP/server-home" "${E2E_SERVER_PREFIX[@]}" "$dir/Ringcast_Server" \
        2>"$E2E_TMP/server.log" >/dev/null </dev/null &
    SERVER_PID=$!
    e2e_track "$SERVER_PID"
}

# e2e_start_xvfb [WxHxD]: a private X display for windows that must really be drawn; sets E2E_DISPLAY (":N").
# The number is chosen here, under a lock that all tests share: an X server that picks its own number
# (-displayfd) takes the first number whose socket it can bind, and the listening socket is per network
# namespace, so servers in two namespaces would both take :0 and the second would replace the first one's
# socket file, the one a program in a third namespace connects through. Started with a number, the server
# also keeps its lock file, so it never takes a number that another X server holds.
e2e_start_xvfb() {
    local screen=${1:-1024x768x24} number xvfb _
    exec {lock}>/tmp/.ringcast-xvfb.lock
    flock "$lock"
    for number in $(seq 20 200); do
        [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
        # Without the lock: a server that kept it would hold every other test's start until it ends.
        Xvfb ":$number" -nolisten tcp -noreset -screen 0 "$screen" >>"$E2E_TMP/xvfb.log" 2>&1 {lock}>&- &
        xvfb=$!
        for _ in $(seq 200); do
            kill -0 "$xvfb" 2>/dev/null || break
            [ -S "/tmp/.X11-unix/X$number" ] && xwininfo -root -display ":$number" >/dev/null 2>&1 && break
            sleep 0.05
        done
        if kill -0 "$xvfb" 2>/dev/null; then
            e2e_track "$xvfb"
            E2E_DISPLAY=":$number"
            exec {lock}>&-
            return 0
        fi
        wait "$xvfb" 2>/dev/null || true # taken meanwhile by an X server outside our lock: the next number
    done
    exec {lock}>&-
    e2e_fail "Xvfb did not start: $(tail -n 3 "$E2E_TMP/xvfb.log")"
}

# e2e_start_window_manager: openbox on E2E_DISPLAY, so windows get frames and title bars as on a real desktop
# (positions, sizes and centring only show there). Returns once the manager has announced itself on the root
# window, so the first window the test opens is already managed.
# An openbox that could not open the display while the display answers is started again (seen once, in a run
# that loaded every core), at most three times.
e2e_start_window_manager() {
    command -v openbox >/dev/null || e2e_fail "openbox is missing (scripts/setup --for test installs it)"
    local wm attempt _
    for attempt in 1 2 3; do
        DISPLAY=$E2E_DISPLAY openbox --sm-disable >>"$E2E_TMP/openbox.log" 2>&1 &
        wm=$!
        e2e_track "$wm"
        for _ in $(seq 200); do
            kill -0 "$wm" 2>/dev/null || break
            DISPLAY=$E2E_DISPLAY xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
            sleep 0.05
        done
        kill -0 "$wm" 2>/dev/null && break
        xwininfo -root -display "$E2E_DISPLAY" >/dev/null 2>&1 || break
    done
    e2e_fail "openbox did not start (attempt $attempt; display $E2E_DISPLAY" \
        "$(xwininfo -root -display "$E2E_DISPLAY" >/dev/null 2>&1 && echo answers || echo "does not answer")):" \
        "$(tail -n 3 "$E2E_TMP/openbox.log")"
}

# e2e_window_at <pattern>: "X Y W H" of the first shown window whose line in the window tree matches the
# extended regular expression (its title in quotes); waits 10 s at most.
e2e_window_at() {
    local _ line
    for _ in $(seq 200); do
        line=$(xwininfo -root -tree 2>/dev/null | grep -E -- "$1" | grep -v ' 1x1+' | head -n 1 || true)
        if [ -n "$line" ]; then
            sed -E 's/.* ([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+) .*/\3 \4 \1 \2/' <<<"$line"
            return 0
        fi
        sleep 0.05
    done
    e2e_fail "no window \"$1\""
}

# e2e_open_menu <program> <x> <y>: clicks the menu bar of the program's window at x y and waits until a menu
# shows: Qt names its menus after the program, and no window manager frames them. A click that came before the
# window took clicks is given again after 2 s, five times at most.
e2e_open_menu() {
    local click _ id
    for click in 1 2 3 4 5; do
        python3 "$(dirname "${BASH_SOURCE[0]}")/xclick.py" "$2" "$3"
        for _ in $(seq 40); do
            for id in $(xwininfo -root -children 2>/dev/null | grep -F "\"$1\": (" | awk '{ print $1 }'); do
                grep -q 'Map State: IsViewable.*Override Redirect State: yes' \
                    <<<"$(xwininfo -id "$id" 2>/dev/null | tr '\n' ' ')" && return 0
            done
            sleep 0.05
        done
    done
    e2e_fail "the menu of $1 did not open"
}

# e2e_capi_home <folder> <port>: a HOME whose .capi20rc points libcapi20 at the simulator.
e2e_capi_home() {
    mkdir -p "$1"
    printf 'REMOTE rcapi 127.0.0.1 %s\n' "$2" >"$1/.capi20rc"
}

# stop_program <pid>: SIGTERM, and the program must end within five seconds.
stop_program() {
    kill "$1" 2>/dev/null || true
    local _
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$1" 2>/dev/null && e2e_fail "process $1 did not end on SIGTERM"
    wait "$1" 2>/dev/null || true
}

# ---- checks the scenario scripts share ----

readonly E2E_ALARM='! ANRUF ! ANRUF ! ANRUF !'

expect_line() { e2e_wait_for "$1" "$2" "${3:-10}" >/dev/null || e2e_fail "expected /$2/ in $(basename "$1")"; }

# expect_announcement <log> [seconds]: waits until the first announced call stands in the log in full (the
# alarm line and the seven lines of the call after it).
expect_announcement() {
    local deadline=$((SECONDS + ${2:-10}))
    until [ "$(grep -A7 -m 1 -F "$E2E_ALARM" "$1" 2>/dev/null | wc -l)" -ge 8 ]; do
        [ $SECONDS -lt $deadline ] || e2e_fail "no whole announcement in $(basename "$1"): $(tail -n 8 "$1")"
        sleep 0.05
    done
}

# expect_no_line <file> <regex> [seconds]: waits a moment and checks that a line did not appear.
expect_no_line() {
    sleep "${3:-1.5}"
    if grep -Eq -- "$2" "$1"; then
        e2e_fail "unexpected /$2/ in $(basename "$1"): $(grep -E -- "$2" "$1" | head -n 1)"
    fi
}

count_lines() { grep -Ec -- "$2" "$1" 2>/dev/null || true; }
alarms() { grep -cF -- "$E2E_ALARM" "$1" 2>/dev/null || true; }

# expect_count <file> <regex> <n> [seconds]: waits until exactly n lines match; more than n fails at once.
expect_count() {
    local file=$1 pattern=$2 want=$3 seconds=${4:-10}
    local deadline=$((SECONDS + seconds)) have
    while :; do
        have=$(count_lines "$file" "$pattern")
        [ "$have" -gt "$want" ] && e2e_fail "$have lines /$pattern/ in $(basename "$file"), expected $want"
        [ "$have" = "$want" ] && return 0
        [ $SECONDS -ge $deadline ] && e2e_fail "$have lines /$pattern/ in $(basename "$file") after ${seconds}s, expected $want"
        sleep 0.05
    done
}

# expect_alarms <log> <n>: exactly n announced calls, checked again after a moment for late ones.
expect_alarms() {
    expect_count "$1" "$E2E_ALARM" "$2"
    sleep 1
    [ "$(alarms "$1")" = "$2" ] || e2e_fail "$(alarms "$1") announced calls in $(basename "$1"), expected $2"
}

# The announcement block of a client log, as "field=value" lines for the eight lines after the alarm.
announced() { grep -A7 -F "$E2E_ALARM" "$1" | sed -E 's/^\[[0-9.]+ [0-9:]+\] ?//'; }

# CPU time (user + system, in clock ticks) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

e2e_fail() {
    echo "FAIL: $*" >&2
    exit 1
}
