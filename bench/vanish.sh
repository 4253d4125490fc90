#!/usr/bin/env bash
# How long tarvel-flash takes to give up when its device vanishes in the middle of programming,
# on each link: the simulator is killed (SIGKILL) 0.4 s into the flash of a 128 KiB firmware;
# the time from the kill to the flasher's exit is measured, with --rounds 1 and the default 3
# (where a round without answers is followed by one connect attempt, 30 x 200 ms).
#   bench/vanish.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
source tools/sim_helpers.sh
trap '[ -z "$sim_pid" ] || kill -9 "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$build/bench/make_hex" "$work/fw.hex" 0x20000 16
export LD_LIBRARY_PATH=$PWD/$build/tests/hidapi_standin
export TARVEL_HID_SIM=$work/hid

now_ms() { echo $(($(date +%s%N) / 1000000)); }

printf '%-7s %6s %6s %12s  %s\n' link rounds exit "gave up ms" "last lines"
for link in udp serial hid; do
    for rounds in 1 3; do
        rm -rf "$work/hid" && mkdir -p "$work/hid"
        case $link in
        udp) start_sim "$build" "$work" && option="--udp $sim_target" ;;
        serial) start_sim "$build" "$work" --serial && option="--serial $sim_target" ;;
        hid) start_sim "$build" "$work" --hid "$work/hid" && option="--usb" ;;
        esac
        # shellcheck disable=SC2086
        "$build/tarvel-flash" flash "$work/fw.hex" -q --rounds "$rounds" $option >"$work/out" 2>&1 &
        flash=$!
        sleep 0.4
        kill -9 "$sim_pid"
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
        killed=$(now_ms)
        status=0
        wait "$flash" || status=$?
        took=$(($(now_ms) - killed))
        printf '%-7s %6s %6s %12s  %s\n' "$link" "$rounds" "$status" "$took" \
            "$(grep -v '^Please\|^Tarvel\|^Bootloader\|^Flash' "$work/out" | tr '\n' '|' | cut -c1-150)"
    done
done
