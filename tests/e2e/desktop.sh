#!/usr/bin/env bash
# A desktop session for the tests and benchmarks that need one, on top of lib.sh: a private D-Bus session bus
# and Debian's notification daemon (dunst) on it, drawing on a display from e2e_start_xvfb. Nothing is started
# on demand from the bus, so a bus without dunst really has no notification service.

e2e_need_desktop_tools() {
    local tool
    for tool in dbus-daemon dunst dunstctl Xvfb xwininfo; do
        command -v "$tool" >/dev/null || e2e_fail "$tool is missing (scripts/setup --for test installs it)"
    done
}

# Notifications the daemon shows now.
displayed() { dunstctl count displayed 2>/dev/null || echo 0; }

# A session bus with no service files: nothing is started on demand, so "no notification service" is real.
# It listens on a socket file, which the client reaches from its own network namespace.
e2e_start_session_bus() {
    cat >"$E2E_TMP/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$E2E_TMP/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$E2E_TMP/bus.conf" --nofork --print-address=1 >"$E2E_TMP/bus.address" 2>"$E2E_TMP/bus.log" &
    e2e_track $!
    e2e_wait_for "$E2E_TMP/bus.address" '^unix:' 10 >/dev/null || e2e_fail "the session bus did not start"
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$E2E_TMP/bus
}

# The notification daemon, with its own configuration (the display's top right corner, no time limit).
e2e_start_dunst() {
    mkdir -p "$E2E_TMP/dunst"
    cat >"$E2E_TMP/dunst/dunstrc" <<'CONF'
[global]
    geometry = "400x8-20+20"
    width = 400
    origin = top-right
    offset = 20x20
    font = DejaVu Sans 10
    markup = full
    format = "<b>%s</b>\n%b"
    frame_width = 2
    frame_color = "#8ab4f8"
    padding = 8
    horizontal_padding = 10
    icon_position = off
    sticky_history = yes
    history_length = 2000
[urgency_normal]
    background = "#27475e"
    foreground = "#ffffff"
    timeout = 0
CONF
    dunst -config "$E2E_TMP/dunst/dunstrc" >"$E2E_TMP/dunst.log" 2>&1 </dev/null &
    DUNST_PID=$!
    e2e_track "$DUNST_PID"
    local _
    for _ in $(seq 100); do
        dunstctl count displayed >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    e2e_fail "dunst did not come up: $(tail -n 5 "$E2E_TMP/dunst.log")"
}


# expect_displayed <count> [seconds]: waits until the daemon shows that many notifications.
expect_displayed() {
    local want=$1 deadline=$((SECONDS + ${2:-10}))
    while [ "$(displayed)" -lt "$want" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    [ "$(displayed)" = "$want" ] || e2e_fail "dunst shows $(displayed) notifications, expected $want"
}
