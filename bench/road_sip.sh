#!/usr/bin/env bash
# Ring to datagram with the calls coming from a telephone system over SIP, through the real server, across three
# private hosts (see tests/e2e/lib.sh): kamailio as registrar and proxy on a host of its own (10.79.0.2, the
# caller beside it), Ringcast_Server (100,000-entry phone book, source "sip", extension 100) on the server
# host, a UDP receiver on the client host (port 2727, veth). Arrival times are the kernel's receive stamps at
# the client's socket (SO_TIMESTAMPNS). Figures, all sharing the machine's CLOCK_REALTIME:
#     ours, INVITE -> socket: from the caller sending its INVITE to the registrar (stamped just before the
#       send) -> kamailio -> Ringcast_Server (parse, lookup, broadcast) -> veth -> the client's socket;
#     the floor, in the same run, same caller, registrar and receiver, call for call in turns with ours: a bare
#       extension (bench/road_sip.py floor, extension 101 on the server host) that turns each INVITE it gets
#       from the registrar into one UDP broadcast over the same veth.
# Calls one at a time; each is cancelled after its datagram has arrived (CANCEL, 487, ACK) before the next.
#   idle: with a standing registration and nothing else running on the server host, the voluntary and
#     nonvoluntary context switches of each of the server's threads over the given seconds, beside the SIP
#     datagrams the server host sent and received in that time (/proc/net/snmp of its namespace), i.e. what
#     the registration's refresh / keep-alive explains.
#   usage: bench/road_sip.sh [bin folder (build/bin)] [calls (300); 0: none] [idle seconds (0)] [udp|tcp]
#   environment: ROAD_SIP_BREAKDOWN=1, ROAD_SIP_IDLE_SETTLE=<seconds> (see below)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_enter_namespace "$@"

bin=$(cd "${1:-$here/../build/bin}" && pwd)
calls=${2:-300}
idle=${3:-0}
transport=${4:-udp}
export QT_QPA_PLATFORM=offscreen
e2e_begin
e2e_setup_hosts
tmp=$E2E_TMP

PBX=10.79.0.2
e2e_new_host
PBX_NS_PID=$E2E_HOST_PID
e2e_link_host "$PBX_NS_PID" p0 p1 10.79.0.1 "$PBX"
on_pbx() { nsenter --net="/proc/$PBX_NS_PID/ns/net" -- "$@"; }
e2e_start_kamailio "$PBX_NS_PID" "$PBX" "$tmp/kamailio.log"

# Call i rings from 0301<i, six digits>, entry 99,999 - i of the book: the callers sit at its end.
python3 "$here/road_tools.py" book --out "$tmp/book.tel" --entries 100000 --reverse
E2E_SERVER_BOOK=$tmp/book.tel
mkdir -p "$tmp/server"
(
    umask 077
    printf 'geheim\n' >"$tmp/server/Ringcast_Server.sippw"
)
e2e_start_server "$bin" "[anrufquelle]" "quelle=sip" "[sip]" "registrar=$PBX" "benutzer=100" \
    "transport=$transport"
e2e_wait_for "$tmp/server.log" "< SIP-Anmeldung erfolgreich: 100@$PBX\$" 60 >/dev/null ||
    e2e_fail "the server did not register"

announced_calls() { grep -c 'Anruf auf 100 von' "$tmp/server.log" || true; }

if [ "$calls" -gt 0 ]; then
    mkfifo "$tmp/arrivals"
    on_client_bg "$tmp/recv.log" python3 "$here/road_tools.py" recv --ready "$tmp/recv.ready" \
        --out "$tmp/arrivals.txt" --fifo "$tmp/arrivals"
    python3 "$here/road_sip.py" floor --registrar "$PBX:5060" --bind 10.79.0.1:5062 --user 101 \
        --password geheim --ready "$tmp/floor.ready" 2>"$tmp/floor.log" &
    floor=$!
    e2e_track "$floor"
    e2e_wait_file "$tmp/recv.ready"
    e2e_wait_file "$tmp/floor.ready"

    # ROAD_SIP_BREAKDOWN=1: also stamp each INVITE as it reaches the server host (a packet socket on the cable
    # from the registrar), to split each span into the registrar's part and the extension's part. It wakes for
    # every packet on that cable, so the plain figures are taken without it.
    breakdown=()
    if [ "${ROAD_SIP_BREAKDOWN:-0}" = 1 ]; then
        python3 "$here/road_sip.py" tap --iface p0 --out "$tmp/tap.txt" --ready "$tmp/tap.ready" \
            2>"$tmp/tap.log" &
        e2e_track $!
        e2e_wait_file "$tmp/tap.ready"
        breakdown=(--log "$tmp/calls.log")
    fi
    echo "== INVITE to datagram over SIP ($transport), $calls calls each, ours and the floor in turns," \
        "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
    start=$SECONDS
    on_pbx python3 "$here/road_sip.py" call --registrar "$PBX:5060" --bind "$PBX:5090" --fifo "$tmp/arrivals" \
        --count "$calls" \
        --to 100 --label "ours, INVITE -> socket (kamailio -> Ringcast_Server, 100,000-entry book)" \
        --to 101 --label "floor, INVITE -> socket (kamailio -> bare relay)" \
        "${breakdown[@]}" | tee "$tmp/calls.txt"
    if [ ${#breakdown[@]} -gt 0 ]; then
        python3 "$here/road_sip.py" split --log "$tmp/calls.log" --tap "$tmp/tap.txt" --to 100 --label ours \
            --to 101 --label floor
    fi
    median() { sed -nE "/^$1/s/.*median_us=([0-9]+).*/\1/p" "$tmp/calls.txt"; }
    p95() { sed -nE "/^$1/s/.*p95_us=([0-9]+).*/\1/p" "$tmp/calls.txt"; }
    if [ -n "$(median ours)" ] && [ -n "$(median floor)" ]; then
        awk -v o="$(median ours)" -v f="$(median floor)" -v o95="$(p95 ours)" -v f95="$(p95 floor)" \
            'BEGIN { printf "ours/floor: median %.1f, p95 %.1f\n", o / f, o95 / f95 }'
    fi
    echo "reference: ours median <= 1000 us and <= 3 x the floor's median"
    sleep 0.3
    echo "$((SECONDS - start)) s; server log lines 'Anruf auf 100 von': $(announced_calls) of $calls;" \
        "server errors (lines starting with '!'): $(grep -c '^[[][^]]*[]] *!' "$tmp/server.log" || true)"
    stop_program "$floor"
fi

if [ "$idle" -gt 0 ]; then
    # Only the server runs on its host now; let the registration's (and the calls') transactions run out first.
    # ROAD_SIP_IDLE_SETTLE (seconds, default 2, 6 after calls) moves the window's start later, e.g. past the
    # start-up's own tail (helper threads that end, once-only timers).
    settle=${ROAD_SIP_IDLE_SETTLE:-2}
    [ "$calls" -gt 0 ] && [ "$settle" -lt 6 ] && settle=6
    sleep "$settle"
    snapshot() {
        local f
        for f in /proc/"$SERVER_PID"/task/*; do
            printf '%s %s %s\n' "${f##*/}" "$(tr ' ' _ <"$f/comm")" \
                "$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s + 0 }' "$f/status")"
        done
    }
    udp() { awk '/^Udp: [0-9]/ { print $2, $5 }' /proc/net/snmp; }
    tcp() { awk '/^Tcp: [0-9]/ { print $11, $12 }' /proc/net/snmp; }
    snapshot >"$tmp/idle.before"
    read -r udp_in0 udp_out0 <<<"$(udp)"
    read -r tcp_in0 tcp_out0 <<<"$(tcp)"
    sleep "$idle"
    snapshot >"$tmp/idle.after"
    read -r udp_in1 udp_out1 <<<"$(udp)"
    read -r tcp_in1 tcp_out1 <<<"$(tcp)"
    echo
    echo "== idle with a registration ($transport), ${idle} s from $settle s after the registration or the calls," \
        "load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "context switches per thread (tid name: switches), threads alive at both ends:"
    join <(sort "$tmp/idle.before") <(sort "$tmp/idle.after") |
        awk -v main="$SERVER_PID" '{ d = $5 - $3; total += d
            printf "  %s %s%s: %d\n", $1, $2, $1 == main ? " (main thread)" : "", d }
            END { printf "total: %d\n", total }'
    gone=$(join -v1 <(sort "$tmp/idle.before") <(sort "$tmp/idle.after") | wc -l)
    new=$(join -v2 <(sort "$tmp/idle.before") <(sort "$tmp/idle.after") | wc -l)
    echo "threads that ended in the window: $gone, that began: $new"
    echo "server host: UDP datagrams in $((udp_in1 - udp_in0)), out $((udp_out1 - udp_out0));" \
        "TCP segments in $((tcp_in1 - tcp_in0)), out $((tcp_out1 - tcp_out0))"
    echo "reference: no wake-ups beyond the keep-alive (udp: a fresh registration every 30 s;" \
        "tcp: a CRLF ping every 30 s, the registration renewed at half its time)"
fi
