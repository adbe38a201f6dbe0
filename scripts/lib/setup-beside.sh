# Sourced by the scripts that build: installs packages in the background while the caller compiles what needs
# none of them (apt waits on the network and the disk, the compiler on the processor).
#   setup_beside_cores <purpose> <folder> [cmake options...]
#                                       installs what the parts without Qt need; then, when <purpose> lacks more
#                                       (Qt above all: half a minute to unpack on a bare machine), installs that
#                                       in the background while both programs' cores compile into <folder>
#   setup_beside_start <purpose> <log>  starts installing <purpose> when something is missing and it can go ahead
#                                       without asking (root, or sudo, whose password is asked for here rather
#                                       than in the middle of the build); fails when it did not start
#   setup_beside_wait                   waits for it; shows its log and fails when it failed
#   setup_beside_finish                 for EXIT traps: waits for an installation still running, since one cut
#                                       short leaves dpkg's packages half configured
setup_beside_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_beside_job=""
setup_beside_log=""

setup_beside_cores() {
    local purpose=$1 folder=$2
    shift 2
    "$setup_beside_scripts/setup" --for core
    if setup_beside_start "$purpose" "$folder/setup.log"; then
        echo "setup: the rest installs while the parts that need no Qt compile (log: $folder/setup.log)"
        "$setup_beside_scripts/configure" "$folder" "$@" -DRINGCAST_BUILD_APPS=OFF >/dev/null
        cmake --build "$folder" -j "$(nproc)" --target ringcast_server_core ringcast_client_core
        setup_beside_wait
    fi
    "$setup_beside_scripts/setup" --for "$purpose"
}

setup_beside_start() {
    local purpose=$1
    setup_beside_log=$2
    if [ -z "$("$setup_beside_scripts/setup" --for "$purpose" --missing)" ]; then
        return 1
    fi
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || return 1
        sudo -v
    fi
    mkdir -p "$(dirname "$setup_beside_log")"
    "$setup_beside_scripts/setup" --for "$purpose" >"$setup_beside_log" 2>&1 &
    setup_beside_job=$!
}

setup_beside_wait() {
    local job=$setup_beside_job
    if [ -z "$job" ]; then
        return 0
    fi
    setup_beside_job=""
    if ! wait "$job"; then
        cat "$setup_beside_log" >&2
        echo "installing the packages failed (log: $setup_beside_log)" >&2
        return 1
    fi
    grep '^setup:' "$setup_beside_log" || true
}

setup_beside_finish() {
    if [ -n "$setup_beside_job" ]; then
        wait "$setup_beside_job" 2>/dev/null || true
    fi
}
