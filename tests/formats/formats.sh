#!/usr/bin/env bash
# The same firmware in every format a build writes gives the same image: the example in Intel
# HEX, as S-record (srec_cat and objcopy), as a raw binary, and a compiler's ELF file against
# objcopy's hex of it. Files merged by tarvel-flash give what srec_cat's merge of them gives, and
# flash into the simulator byte for byte; files that share an address are refused.
#   tests/formats/formats.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
flash=$build/tarvel-flash
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -z "$sim_pid" ] || kill -INT "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
pass() { echo "formats: ok   $1"; }
fail() {
    echo "formats: FAIL $1" >&2
    failures=$((failures + 1))
}
# image FILE... [OPTIONS]: the flash window as tarvel-flash lays the files, into OUT.
image() {
    local out=$1
    shift
    "$flash" info "$@" --write-image "$out" >/dev/null
}
# The result is the last line; warnings come before it.
range() { "$flash" info --json "$@" | tail -n 1 | python3 -c 'import json,sys; e=json.load(sys.stdin); print("%08X %08X %04X %s" % (e["start"], e["length"], e["crc"], e["format"]))'; }

hex=examples/blinky.hex
image "$work/hex.img" "$hex"
read -r start length crc _ < <(range "$hex")

# 1. One firmware, every format.
srec_cat "$hex" -intel -o "$work/srec_cat.srec" -motorola
srec_cat "$hex" -intel -o "$work/srec_cat_s37.srec" -motorola -address-length=4 -line-length=78
objcopy -I ihex -O srec "$hex" "$work/objcopy.srec"
# The flash window alone, as a raw binary from its first byte, gaps erased (0xFF).
srec_cat "$hex" -intel -crop 0x1D000000 0x1D500000 -fill 0xFF 0x1D000000 $((0x1D000000 + 0x$length)) \
    -offset -0x1D000000 -o "$work/window.bin" -binary
# A CRLF copy of the S-record, as a Windows tool writes it.
sed 's/$/\r/' "$work/srec_cat.srec" >"$work/crlf.srec"
for case in "srec_cat.srec" "srec_cat_s37.srec" "objcopy.srec" "crlf.srec" "window.bin --base 0x1D000000"; do
    set -- $case
    file=$work/$1
    shift
    got=$(range "$file" "$@")
    image "$work/case.img" "$file" "$@"
    if [ "$got" = "$start $length $crc $(case $file in *.bin) echo binary ;; *) echo srec ;; esac)" ] &&
        cmp -s "$work/case.img" "$work/hex.img"; then
        pass "$case: $got, the same image as the hex file"
    else
        fail "$case: $got (the hex file: $start $length $crc), or another image"
    fi
done
elf=tests/data/elf/tarvel_app.elf
got=$(range "$elf")
want=$(range tests/data/elf/tarvel_app.hex)
image "$work/elf.img" "$elf"
image "$work/elfhex.img" tests/data/elf/tarvel_app.hex
if [ "${got% *}" = "${want% *}" ] && [ "${got##* }" = elf ] && cmp -s "$work/elf.img" "$work/elfhex.img"; then
    pass "the compiler's ELF file: $got, as objcopy's hex of it"
else
    fail "the compiler's ELF file: $got, objcopy's hex: $want"
fi
# A raw binary without --base, and a text that is no firmware, are refused with the hint.
for refused in "$work/window.bin" README.md; do
    if out=$("$flash" info "$refused" 2>&1); then
        fail "$refused was taken"
    elif [[ $out == *"not a firmware file: expected Intel HEX, S-record or ELF; a raw binary needs --base ADDR"* ]]; then
        pass "$(basename "$refused") without --base is refused with the hint"
    else
        fail "$refused: $out"
    fi
done

# flashed FILE... [OPTIONS]: flashes into a fresh simulator, whose flash lands in $work/sim.img.
flashed() {
    "$build/tarvel-sim" --port 0 --max-seconds 120 --dump "$work/sim.img" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
    local target status=0
    target=$(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out" | head -1)
    "$flash" flash "$@" --udp "$target" -q >"$work/flash.out" 2>&1 || status=$?
    kill -INT "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
    return "$status"
}
# 2. Merged files: an application and a configuration block in two files and two formats.
srec_cat "$hex" -intel -crop 0x1D000000 0x1D004000 -o "$work/app.hex" -intel
srec_cat "$hex" -intel -exclude 0x1D000000 0x1D004000 -o "$work/config.srec" -motorola
srec_cat "$work/app.hex" -intel "$work/config.srec" -motorola -o "$work/merged.hex" -intel
image "$work/ours.img" "$work/app.hex" "$work/config.srec"
image "$work/theirs.img" "$work/merged.hex"
files=$("$flash" info --json "$work/app.hex" "$work/config.srec" | tail -n 1 | python3 -c 'import json,sys; e=json.load(sys.stdin); print(" ".join("%s:%s:%08X+%X" % (f["file"].split("/")[-1], f["format"], f["start"], f["length"]) for f in e["files"]))')
if cmp -s "$work/ours.img" "$work/theirs.img" && cmp -s "$work/ours.img" "$work/hex.img" &&
    [ "$files" = "app.hex:ihex:9D000000+4000 config.srec:srec:9D004000+4400" ]; then
    pass "app.hex + config.srec: the image of srec_cat's merge; files $files"
else
    fail "merged image differs from srec_cat's, or files: $files"
fi
status=0
flashed "$work/app.hex" "$work/config.srec" || status=$?
if [ "$status" = 0 ] && grep -q "Verification successfull" "$work/flash.out" && cmp -s "$work/sim.img" "$work/hex.img"; then
    pass "the merged files flash and verify; the simulator's flash equals the image"
else
    fail "flash of merged files (exit $status)"
    cat "$work/flash.out" >&2
fi
# Two files that give one address are refused, naming both and the first shared address.
srec_cat "$hex" -intel -crop 0x1D003FF0 0x1D004010 -o "$work/overlap.srec" -motorola
status=0
out=$("$flash" info "$work/app.hex" "$work/config.srec" "$work/overlap.srec" 2>&1) || status=$?
if [ "$status" = 2 ] && [[ $out == *"'$work/app.hex' and '$work/overlap.srec' both give address 0x9D003FF0"* ]]; then
    pass "an overlap is refused: ${out#tarvel-flash: }"
else
    fail "overlap (exit $status): $out"
fi

# 3. Hostile files, every format: data across the window's end is refused, naming the line or
# segment and the first address that cannot be held; ELF segments writing an address twice
# (aliases 0x1D... and 0x9D... folded) are refused, naming both; a text file writing an address
# twice is flashed, the later record's bytes kept, with a warning that names both lines; data
# the window leaves out (below it, boot flash, the 0xBD... alias) is flashed with a warning that
# names it, and the simulator then holds what srec_cat reads of the window (later values kept).
make() { python3 tests/formats/make_firmware.py "$work/$1" "$2" "${@:3}"; }
make edge.bin bin 1D4FFC00:2048
make edge.srec srec 1D4FFC00:2048
make edge.hex ihex 1D4FFC00:2048
make straddle.srec srec 1D000000:64 1D4FFFF8:16
make edge.elf elf 1D000000:64 1D4FFC00:2048
make alias.elf elf 1D000000:256 9D000080:256
make twice.srec srec 1D000000:32 1D000010:16
make twice.hex ihex 1D000000:32 1D000010:16
while IFS='|' read -r case want; do
    set -- $case
    status=0
    out=$("$flash" info "$work/$1" "${@:2}" 2>&1) || status=$?
    if [ "$status" = 2 ] && [[ $out == *"$want"* ]]; then
        pass "$case is refused: ${out#tarvel-flash: }"
    else
        fail "$case (exit $status): $out"
    fi
done <<'TABLE'
edge.bin --base 0x1D4FFC00|placed at 0x1D4FFC00, it runs past the end of the flash window 0x9D000000..0x9D4FFFFF: 1024 bytes from 0x9D500000 on cannot be held
edge.srec|line 65 runs past the end of the flash window 0x9D000000..0x9D4FFFFF: 1024 bytes from 0x9D500000 on
edge.hex|line 130 runs past the end of the flash window
straddle.srec|line 5 runs past the end of the flash window 0x9D000000..0x9D4FFFFF: 8 bytes from 0x9D500000 on
edge.elf|segment 1 runs past the end of the flash window
alias.elf|writes address 0x9D000080 twice, in segment 0 and segment 1
TABLE
make fits.bin bin 1D4FF800:2048
make outside.srec srec 1D000000:100 1FC02FF0:16 BD000100:32 00001000:8
make outside.hex ihex 1D000000:100 1FC02FF0:16 BD000100:32 00001000:8
make outside.elf elf 1D000000:100 1FC02FF0:16
make fits.srec srec 1D4FF800:2048
make outside_elf.srec srec 1D000000:100 1FC02FF0:16
for case in "fits.bin --base 0x1D4FF800|fits.srec|" \
    "outside.srec|outside.srec|'$work/outside.srec': 8 bytes at 0x80001000..0x80001007 (56 bytes in 3 ranges in all) lie outside the flash window" \
    "outside.hex|outside.hex|'$work/outside.hex': 8 bytes at 0x80001000..0x80001007 (56 bytes in 3 ranges in all) lie outside" \
    "outside.elf|outside_elf.srec|'$work/outside.elf': 16 bytes at 0x9FC02FF0..0x9FC02FFF lie outside the flash window"; do
    IFS='|' read -r file reading want <<<"$case"
    set -- $file
    srec_cat -multiple "$work/$reading" "$(case $reading in *.hex) echo -intel ;; *) echo -motorola ;; esac)" -crop 0x1D000000 0x1D500000 -fill 0xFF 0x1D000000 0x1D500000 \
        -offset -0x1D000000 -o "$work/reading.img" -binary 2>/dev/null
    status=0
    flashed "$work/$1" "${@:2}" || status=$?
    if [ "$status" = 0 ] && cmp -s "$work/sim.img" "$work/reading.img" &&
        { [ -z "$want" ] && ! grep -q warning "$work/flash.out" || grep -qF "$want" "$work/flash.out"; }; then
        pass "$file flashes; the simulator holds srec_cat's reading of the window${want:+, with the warning}"
    else
        fail "$file (exit $status), or the simulator holds another image, or the warning is missing"
        cat "$work/flash.out" >&2
    fi
done
# A text file that writes addresses twice with other bytes: its image (info --write-image) is
# srec_cat's reading with the later values kept, with a warning naming both lines; a board
# cannot hold bytes that need bits the first record took, and its failure says so.
for case in "twice.srec|lines 2 and 3" "twice.hex|lines 4 and 6"; do
    IFS='|' read -r file lines <<<"$case"
    srec_cat -multiple "$work/$file" "$(case $file in *.hex) echo -intel ;; *) echo -motorola ;; esac)" \
        -crop 0x1D000000 0x1D500000 -fill 0xFF 0x1D000000 0x1D500000 -offset -0x1D000000 \
        -o "$work/reading.img" -binary 2>/dev/null
    status=0
    "$flash" info "$work/$file" --write-image "$work/twice.img" >"$work/info.out" 2>&1 || status=$?
    want="'$work/$file': 0x9D000010..0x9D00001F written twice with different bytes ($lines): the image keeps the later"
    if [ "$status" = 0 ] && cmp -s "$work/twice.img" "$work/reading.img" && grep -qF "$want" "$work/info.out"; then
        pass "$file: the image keeps the later bytes, as srec_cat reads it, with the warning"
    else
        fail "$file: info exit $status, or another image, or the warning is missing"
        cat "$work/info.out" >&2
    fi
    status=0
    flashed "$work/$file" || status=$?
    if [ "$status" = 1 ] && grep -q "the file writes some addresses twice with different bytes" "$work/flash.out"; then
        pass "$file: a board that cannot hold it fails verification, and the failure says why"
    else
        fail "$file: flash exit $status, or the failure does not name the file's rewrites"
        cat "$work/flash.out" >&2
    fi
done

# 4. Forms a file may take: a binary that begins as a hex file does (with the remedy, then
# flashed as told), --base with a file that carries its own addresses, CR-only line ends, an
# S-record file with a comment first and data after its termination record.
{ printf ':S1'; head -c 2045 "$work/fits.bin"; } >"$work/colon.bin"
while IFS='|' read -r case want; do
    set -- $case
    status=0
    out=$("$flash" info "$work/$1" "${@:2}" 2>&1) || status=$?
    if [[ $out == *"$want"* ]]; then
        pass "$case (exit $status): $want"
    else
        fail "$case (exit $status): $out"
    fi
done <<'TABLE'
colon.bin --base 0x1D000000|if it is a raw binary, use --format binary
colon.bin --base 0x1D000000 --format binary|format: binary
outside.hex --base 0x1D000000|warning: --base 0x1D000000 is not used: every file carries its own addresses
TABLE
printf ':020000041D00DD\r:0400000001020304F2\r:00000001FF\r' >"$work/cr.hex"
make late_line.srec srec 1D000000:16
{ echo "# Tarvel build 7"; cat "$work/fits.srec"; head -n 1 "$work/late_line.srec"; } >"$work/late.srec"
status=0
out=$("$flash" info "$work/cr.hex" 2>&1) || status=$?
[ "$status" = 2 ] && [[ $out == *"ends its lines with a carriage return alone"* ]] &&
    pass "CR-only line ends are refused with their reason" || fail "cr.hex (exit $status): $out"
out=$("$flash" info "$work/late.srec" 2>&1) || true
[[ $out == *"late.srec:1: a line that is not a record was skipped"* &&
    $out == *"late.srec:131: data after the termination record"* ]] &&
    pass "an S-record comment is skipped and data after the end told" || fail "late.srec: $out"

[ "$failures" = 0 ] || { echo "formats: $failures failed" >&2; exit 1; }
