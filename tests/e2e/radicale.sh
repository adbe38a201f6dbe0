# Radicale for the tests that sync contacts, on top of lib.sh: one address book server on 127.0.0.1 of the
# host the script runs on, with user erika (password geheim) and TLS with a certificate made here. Uses $tmp.

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_radicale: Radicale on 127.0.0.1 of the server host with user erika (password geheim) and a certificate for
# 127.0.0.1 made here; sets RADICALE_PORT and RADICALE_PID.
start_radicale() {
    local dir=$tmp/radicale
    mkdir -p "$dir"
    [ -n "${RADICALE_PORT:-}" ] || RADICALE_PORT=$(free_port)
    if [ ! -f "$dir/cert.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
            -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || e2e_fail "openssl made no certificate"
        printf 'erika:geheim\n' >"$dir/users"
        printf '%s\n' "[server]" "hosts = 127.0.0.1:$RADICALE_PORT" "ssl = True" "certificate = $dir/cert.pem" \
            "key = $dir/key.pem" "[auth]" "type = htpasswd" "htpasswd_filename = $dir/users" \
            "htpasswd_encryption = plain" "delay = 0" "[rights]" "type = owner_only" "[storage]" \
            "filesystem_folder = $dir/collections" "[web]" "type = none" >"$dir/radicale.conf"
    fi
    radicale --config "$dir/radicale.conf" >>"$tmp/radicale.log" 2>&1 </dev/null &
    RADICALE_PID=$!
    e2e_track "$RADICALE_PID"
    local _
    for _ in $(seq 200); do
        dav -X OPTIONS "https://127.0.0.1:$RADICALE_PORT/" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    e2e_fail "radicale did not start: $(tail -n 5 "$tmp/radicale.log")"
}

# dav <curl arguments...>: a request to Radicale as erika, trusting the test's certificate; prints the status.
dav() { curl -s -o /dev/null -w '%{http_code}' -u erika:geheim --cacert "$tmp/radicale/cert.pem" "$@"; }
