#!/usr/bin/env bash
# Times 'tarvel-flash info' against srec_cat doing the same job on the same file in one run:
# read the Intel HEX, fill 0xFF over the data range, CRC-16/XMODEM. The file covers the whole
# 5 MiB flash window (327,680 records of 16 bytes). Prints both medians and their ratio.
#   bench/compare_srec.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-11}
cd "$(dirname "$0")/.."
command -v srec_cat >/dev/null || { echo "compare_srec: srec_cat missing (Debian package srecord)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/full-window.hex
"$build/bench/make_hex" "$file" 0x500000 16
echo "file: $(wc -l <"$file") lines, $(($(stat -c %s "$file") / 1024 / 1024)) MiB"

ours() { "$build/tarvel-flash" info "$file"; }
theirs() {
    srec_cat '(' "$file" -intel -fill 0xFF -over '(' "$file" -intel ')' ')' \
        -CRC16_Big_Endian 0x30000000 -XMODEM -crop 0x30000000 0x30000002 -o - -hex-dump
}

our_crc=$(ours | sed -n 's/^crc: 0x//p')
their_crc=$(theirs | awk '{print $2 $3}')
echo "crc: tarvel-flash 0x$our_crc, srec_cat 0x$their_crc"
[ "$our_crc" = "$their_crc" ] || { echo "compare_srec: the CRCs differ" >&2; exit 1; }

# Median wall time in milliseconds of RUNS runs of a shell function, runs interleaved.
declare -a t_ours=() t_theirs=()
now_ns() { date +%s%N; }
for _ in $(seq "$runs"); do
    a=$(now_ns); ours >/dev/null; b=$(now_ns); t_ours+=($(((b - a) / 1000)))
    a=$(now_ns); theirs >/dev/null; b=$(now_ns); t_theirs+=($(((b - a) / 1000)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
m_ours=$(median "${t_ours[@]}")
m_theirs=$(median "${t_theirs[@]}")
awk -v o="$m_ours" -v t="$m_theirs" -v n="$runs" 'BEGIN {
    printf "median of %d runs: tarvel-flash info %.1f ms, srec_cat %.1f ms, ratio %.3f (goal <= 0.05)\n",
           n, o / 1000, t / 1000, o / t }'
