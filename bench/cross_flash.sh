#!/usr/bin/env bash
# The 512 KiB firmware (16-byte records) flashed over loopback UDP into the host's tarvel-sim by
# the host's tarvel-flash and by a cross build's (./run cross ARCH), run through qemu-user:
# three flashes each, alternating, and the median wall and session times. Reported, with no
# goal: qemu-user emulates every instruction of the target.
#   bench/cross_flash.sh [BUILD_DIR] [CROSS_BUILD_DIR]
set -euo pipefail
build=${1:-build}
cross=${2:-build-arm64}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
file=$work/firmware-512k.hex
"$build/bench/make_hex" "$file" 0x80000 16
start_sim "$build" "$work" --max-seconds 600
session_s() { sed -n 's/.*"event":"result".*"seconds":\([0-9.]*\).*/\1/p' "$1"; }
for k in 1 2 3; do
    for side in host cross; do
        program=$build/tarvel-flash
        [ "$side" = host ] || program=$cross/tarvel-flash
        a=$(date +%s%N)
        "$program" flash "$file" --udp "$sim_target" --quiet --json --rounds 1 >"$work/$side.json" \
            2>/dev/null
        b=$(date +%s%N)
        grep -q '"status":"ok"' "$work/$side.json" || { cat "$work/$side.json"; exit 1; }
        echo "$side $(((b - a) / 1000000)) $(session_s "$work/$side.json")" >>"$work/times"
    done
done
arch=$(file -L "$cross/tarvel-flash" | sed -n 's/.*ELF [0-9]*-bit LSB [a-z ]*, \([^,]*\),.*/\1/p')
median() { grep "^$1 " "$work/times" | awk "{print \$$2}" | sort -n | sed -n 2p; }
printf '512 KiB over loopback UDP, median of 3:  wall_ms  session_s\n'
printf '  host tarvel-flash (%s)      %7s  %9s\n' "$(uname -m)" "$(median host 2)" "$(median host 3)"
printf '  %s tarvel-flash, qemu-user  %7s  %9s\n' "$arch" "$(median cross 2)" "$(median cross 3)"
