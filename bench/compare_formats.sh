#!/usr/bin/env bash
# 'tarvel-flash info' on a firmware that fills the whole 5 MiB flash window, in each format,
# against srec_cat reading the same file and doing the same job (fill 0xFF over the range,
# CRC-16/XMODEM), in one run, runs interleaved. srec_cat reads no ELF: for the ELF file it reads
# the same bytes as a raw binary, the nearest it can do. Prints the medians and each ratio.
#   bench/compare_formats.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
cd "$(dirname "$0")/.."
command -v srec_cat >/dev/null || { echo "compare_formats: srec_cat missing (Debian package srecord)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_hex" "$work/window.hex" 0x500000 16
srec_cat "$work/window.hex" -intel -o "$work/window.srec" -motorola -address-length=4
srec_cat "$work/window.hex" -intel -offset -0x1D000000 -o "$work/window.bin" -binary
# An ELF file as a linker writes one: one loadable segment at physical 0x1D000000.
python3 - "$work/window.bin" "$work/window.elf" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, 0x9D000000, 52, 0, 0, 52, 32, 1, 0, 0, 0)
segment = struct.pack("<IIIIIIII", 1, 84, 0x9D000000, 0x1D000000, len(data), len(data), 5, 16)
open(sys.argv[2], "wb").write(header + segment + data)
PY

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now_ns() { date +%s%N; }
for format in hex srec bin elf; do
    file=$work/window.$format
    ours=("$build/tarvel-flash" info "$file")
    case $format in
    hex) input=(-intel) ;;
    srec) input=(-motorola) ;;
    bin | elf) input=(-binary -offset 0x1D000000); [ $format = elf ] && file=$work/window.bin ;;
    esac
    [ $format = bin ] && ours+=(--base 0x1D000000)
    theirs=(srec_cat '(' "$file" "${input[@]}" -fill 0xFF -over '(' "$file" "${input[@]}" ')' ')'
        -CRC16_Big_Endian 0x30000000 -XMODEM -crop 0x30000000 0x30000002 -o - -hex-dump)
    our_crc=$("${ours[@]}" 2>/dev/null | sed -n 's/^crc: 0x//p')
    their_crc=$("${theirs[@]}" 2>/dev/null | awk '{print $2 $3}')
    [ "$our_crc" = "$their_crc" ] || { echo "compare_formats: $format: CRC $our_crc, srec_cat $their_crc" >&2; exit 1; }
    t_ours=() t_theirs=()
    for _ in $(seq "$runs"); do
        a=$(now_ns); "${ours[@]}" >/dev/null 2>&1; b=$(now_ns); t_ours+=($(((b - a) / 1000)))
        a=$(now_ns); "${theirs[@]}" >/dev/null 2>&1; b=$(now_ns); t_theirs+=($(((b - a) / 1000)))
    done
    awk -v f="$format" -v s="$(stat -c %s "$work/window.$format")" -v o="$(median "${t_ours[@]}")" \
        -v t="$(median "${t_theirs[@]}")" -v n="$runs" -v c="$our_crc" 'BEGIN {
        printf "%-4s (%5.1f MiB, crc 0x%s): tarvel-flash info %6.1f ms, srec_cat %6.1f ms, ratio %.3f (goal <= 0.2; median of %d)\n",
               f, s / 1048576, c, o / 1000, t / 1000, o / t, n }'
done
