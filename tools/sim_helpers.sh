# Shell helpers for scripts that run tarvel-sim in the background. Source this file.

sim_pid=
sim_target=

# start_sim BUILD_DIR WORK_DIR [SIM OPTIONS...]: starts the simulator on a free loopback port
# and sets sim_pid and sim_target (ADDR:PORT). Its stderr goes to WORK_DIR/sim.err.
start_sim() {
    local build=$1 work=$2
    shift 2
    "$build/tarvel-sim" --port 0 "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q listening "$work/sim.out" 2>/dev/null && break
        sleep 0.05
    done
    sim_target=$(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
    if [ -z "$sim_target" ]; then
        echo "the simulator did not start:" >&2
        cat "$work/sim.err" >&2
        return 1
    fi
}

# stop_sim: stops it (it writes its summary and any dump on the way out).
stop_sim() {
    [ -n "$sim_pid" ] || return 0
    kill -INT "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" || true
    sim_pid=
}
