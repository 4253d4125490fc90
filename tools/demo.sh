#!/usr/bin/env bash
# Starts the simulator on a free loopback port, flashes the example firmware into it with
# tarvel-flash (erase, program, verify), and stops the simulator.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
firmware=examples/blinky.hex
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/tarvel-flash" info "$firmware"
echo

"$build/tarvel-sim" --port 0 --max-seconds 120 --dump "$work/flash.bin" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q listening "$work/sim.out" 2>/dev/null && break
    sleep 0.05
done
target=$(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
[ -n "$target" ] || { echo "demo: the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
echo "simulator: $target"
echo "\$ tarvel-flash --udp $target flash $firmware"
status=0
"$build/tarvel-flash" --udp "$target" flash "$firmware" || status=$?

kill -INT "$sim_pid"
wait "$sim_pid" || true
sim_pid=
echo
cat "$work/sim.err"
if [ "$status" -eq 0 ]; then
    echo "demo: flashed and verified over loopback UDP"
else
    echo "demo: tarvel-flash ended with status $status" >&2
fi
exit "$status"
