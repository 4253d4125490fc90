#!/usr/bin/env bash
# Starts the simulator on a free loopback port, flashes the example firmware into it with
# tarvel-flash (erase, program, verify), and stops the simulator.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
firmware=examples/blinky.hex
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT

"$build/tarvel-flash" info "$firmware" --write-image "$work/image.bin"
echo

start_sim "$build" "$work" --max-seconds 120 --dump "$work/flash.bin"
target=$sim_target
echo "simulator: $target"
echo "\$ tarvel-flash --udp $target flash $firmware"
status=0
"$build/tarvel-flash" --udp "$target" flash "$firmware" || status=$?

stop_sim
echo
cat "$work/sim.err"
if [ "$status" -eq 0 ] && cmp -s "$work/image.bin" "$work/flash.bin"; then
    echo "demo: flashed and verified over loopback UDP; the simulator's flash equals the image byte for byte"
elif [ "$status" -eq 0 ]; then
    echo "demo: the simulator's flash differs from the image" >&2
    status=1
else
    echo "demo: tarvel-flash ended with status $status" >&2
fi
exit "$status"
