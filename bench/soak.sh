#!/usr/bin/env bash
# A soak, not part of ./run test:
#   1. the fault matrix (bench/fault_matrix.sh) for RUNS seeded flashes with the harsh profile and
#      the default --rounds 3, and RUNS with the realistic profile;
#   2. the window, offscreen, through 200 erase-program-verify cycles against the simulator in
#      one process, with its resident memory and open descriptors at cycle 10 and at the end.
# Goal: no bad outcome, memory within 1 MiB and descriptors equal between the two readings.
#   bench/soak.sh [RUNS] [BUILD_DIR] [JOBS]
set -euo pipefail
runs=${1:-1000}
build=${2:-build}
jobs=${3:-4}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

echo "soak: fault matrix, $runs runs a profile, --rounds 3, $jobs at once"
for profile in realistic harsh; do
    ROUNDS=3 bash bench/fault_matrix.sh "$runs" "$profile" "$build" "$jobs" || status=1
done

echo "soak: window, 200 cycles of a 16 KiB firmware"
"$build/bench/make_hex" "$work/soak.hex" 0x4000 16
"$build/bench/window_soak" "$work/soak.hex" 200 2>"$work/window.err" || {
    cat "$work/window.err" >&2
    status=1
}
exit "$status"
