#!/usr/bin/env bash
# libtarvel against tarvel-flash, on the same simulator in one run:
# - one 512 KiB flash (16-byte records) through the C interface and through tarvel-flash, the
#   same rounds and options; median of RUNS pairs, interleaved (goal: ratio <= 1.02);
# - 32 simulated boards flashed from one process, one thread each and one shared firmware
#   image, against one board (goal: wall <= 1.3 x), with the process's peak memory; and the
#   same 32 boards through tarvel-flash's one-process-per-board run.
#   bench/library.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
file=$work/firmware-512k.hex
"$build/bench/make_hex" "$file" 0x80000 16
export LD_LIBRARY_PATH=$build
start_sim "$build" "$work" --count 32 --max-seconds 900
mapfile -t targets < <(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
[ "${#targets[@]}" = 32 ] || { echo "library: the simulator did not start 32 devices" >&2; exit 1; }
one=${targets[0]}
now_ns() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -a t_lib=() t_cli=()
for _ in $(seq "$runs"); do
    a=$(now_ns)
    "$build/bench/library_bench" "$file" "udp:$one" >/dev/null
    b=$(now_ns)
    "$build/tarvel-flash" flash "$file" --udp "$one" --rounds 1 --quiet >/dev/null 2>&1
    c=$(now_ns)
    t_lib+=($(((b - a) / 1000)))
    t_cli+=($(((c - b) / 1000)))
done
awk -v l="$(median "${t_lib[@]}")" -v c="$(median "${t_cli[@]}")" -v n="$runs" 'BEGIN {
    printf "one 512 KiB flash, median of %d: libtarvel %.3f s, tarvel-flash %.3f s, ratio %.3f (goal <= 1.02)\n",
           n, l / 1e6, c / 1e6, l / c }'

single=$("$build/bench/library_bench" "$file" "udp:$one")
words=()
for t in "${targets[@]}"; do words+=("udp:$t"); done
many=$("$build/bench/library_bench" "$file" "${words[@]}")
field() { sed -n "s/.*$1=\\([0-9.]*\\).*/\\1/p" <<<"$2"; }
hex_kib=$(($(stat -c %s "$file") / 1024))
awk -v s1="$(field seconds "$single")" -v s32="$(field seconds "$many")" \
    -v p1="$(field peak_kib "$single")" -v p32="$(field peak_kib "$many")" \
    -v l32="$(field loaded_kib "$many")" -v ok="$(field ok "$many")" -v hex="$hex_kib" 'BEGIN {
    printf "32 boards from one process, one shared image: %s of 32 verified, %.3f s against one board %.3f s: %.2f x (goal <= 1.3)\n",
           ok, s32, s1, s32 / s1
    printf "peak memory: %d KiB with 32 boards, %d KiB with one (%d KiB once the image was loaded; the file is %d KiB): %.0f KiB a board\n",
           p32, p1, l32, hex, (p32 - p1) / 31 }'
args=()
for t in "${targets[@]}"; do args+=(--udp "$t"); done
a=$(now_ns)
"$build/tarvel-flash" flash "$file" "${args[@]}" --rounds 1 --quiet >/dev/null 2>&1
b=$(now_ns)
awk -v t="$(((b - a) / 1000))" 'BEGIN { printf "the same 32 boards through tarvel-flash (a process each): %.3f s\n", t / 1e6 }'
