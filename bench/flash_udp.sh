#!/usr/bin/env bash
# Flashes a generated 512 KiB firmware (16-byte records) over loopback UDP into tarvel-sim and
# compares the wall time with the protocol's floor measured in the same run: program frames x
# one worker loop turn (the loop's 1 ms sleep plus one loopback round trip). A second flash with
# --trace shows what writing the trace costs. With WINDOWS_BUILD_DIR, tarvel-flash.exe flashes
# the same file into the same simulator under Wine with the same options and the same output
# (--quiet --json --rounds 1) as the Linux build, and the times are set side by side: wall time
# (Wine's start included) and the session's own time from --json. loop_floor, built for both
# systems over the engine's own socket and clock seams, then measures one loop turn (send, pause
# 1 ms, receive) on each: the part of the gap that is the system's own, not the program's.
#   bench/flash_udp.sh [BUILD_DIR] [WINDOWS_BUILD_DIR]
set -euo pipefail
build=${1:-build}
windows=${2:-}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
file=$work/firmware-512k.hex
"$build/bench/make_hex" "$file" 0x80000 16

start_sim "$build" "$work" --max-seconds 300
target=$sim_target

a=$(date +%s%N)
"$build/tarvel-flash" --quiet --udp "$target" flash "$file" >"$work/flash.out"
b=$(date +%s%N)
grep -q "Verification successfull" "$work/flash.out" || { cat "$work/flash.out"; exit 1; }
# The same flash again with every frame written to a trace file.
c=$(date +%s%N)
"$build/tarvel-flash" --quiet --udp "$target" flash "$file" --trace "$work/trace.txt" >"$work/flash.out"
d=$(date +%s%N)
grep -q "Verification successfull" "$work/flash.out" || { cat "$work/flash.out"; exit 1; }
floor=$("$build/bench/loop_floor" "$target" 500)
if [ -n "$windows" ]; then
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    session_s() { sed -n 's/.*"event":"result".*"seconds":\([0-9.]*\).*/\1/p' "$1"; }
    e=$(date +%s%N)
    "$build/tarvel-flash" --udp "$target" flash "$file" --quiet --json --rounds 1 >"$work/linux.json"
    f=$(date +%s%N)
    wine "$windows/tarvel-flash.exe" --udp "$target" flash "$file" --quiet --json --rounds 1 \
        >"$work/windows.json" </dev/null
    g=$(date +%s%N)
    grep -q '"status":"ok"' "$work/windows.json" || { cat "$work/windows.json"; exit 1; }
    turn() { sed -n 's/.*turn_us=\([0-9]*\).*/\1/p'; }
    linux_turn=$("$build/bench/loop_floor" "$target" 500 | turn)
    windows_turn=$(wine "$windows/bench/loop_floor.exe" "$target" 500 </dev/null | tr -d '\r' | turn)
    awk -v l="$((f - e))" -v w="$((g - f))" -v ls="$(session_s "$work/linux.json")" \
        -v ws="$(session_s "$work/windows.json")" -v lt="$linux_turn" -v wt="$windows_turn" 'BEGIN {
        printf "Windows build under Wine: %.3f s wall, session %.3f s; Linux build: %.3f s wall, session %.3f s\n",
               w / 1e9, ws, l / 1e9, ls
        printf "Windows / Linux: %.3f wall, %.3f session (goal <= 1.2)\n", w / l, ws / ls
        printf "one loop turn (send, pause 1 ms, receive): Wine %d us, Linux %d us; ratio %.3f\n", wt, lt, wt / lt
        printf "the session ratio over the turn ratio: %.3f (1.0: the whole gap is the system'"'"'s own)\n",
               (ws / ls) / (wt / lt) }'
fi

stop_sim
flashes=$([ -n "$windows" ] && echo 4 || echo 2)
frames=$(($(sed -n 's/.* \([0-9]*\) program .*/\1/p' "$work/sim.err") / flashes))
sleep_us=${floor#sleep_us=}
sleep_us=${sleep_us%% *}
rtt_us=${floor##*rtt_us=}
rtt_us=${rtt_us%% *}
awk -v ns="$((b - a))" -v traced="$((d - c))" -v lines="$(wc -l <"$work/trace.txt")" -v frames="$frames" -v s="$sleep_us" -v r="$rtt_us" 'BEGIN {
    wall = ns / 1e9
    floor = frames * (s + r) / 1e6
    printf "flash of 512 KiB: %.3f s wall, %d program frames, %.1f KB/s\n", wall, frames, 512 / wall
    printf "floor: %d frames x (sleep %d us + round trip %d us) = %.3f s; ratio %.3f (goal <= 1.2)\n",
           frames, s, r, floor, wall / floor
    printf "with --trace: %.3f s wall (%d trace lines); ratio to without %.3f\n", traced / 1e9, lines, traced / ns }'
