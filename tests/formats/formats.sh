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
range() { "$flash" info --json "$@" | python3 -c 'import json,sys; e=json.load(sys.stdin); print("%08X %08X %04X %s" % (e["start"], e["length"], e["crc"], e["format"]))'; }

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

# 2. Merged files: an application and a configuration block in two files and two formats.
srec_cat "$hex" -intel -crop 0x1D000000 0x1D004000 -o "$work/app.hex" -intel
srec_cat "$hex" -intel -exclude 0x1D000000 0x1D004000 -o "$work/config.srec" -motorola
srec_cat "$work/app.hex" -intel "$work/config.srec" -motorola -o "$work/merged.hex" -intel
image "$work/ours.img" "$work/app.hex" "$work/config.srec"
image "$work/theirs.img" "$work/merged.hex"
files=$("$flash" info --json "$work/app.hex" "$work/config.srec" | python3 -c 'import json,sys; e=json.load(sys.stdin); print(" ".join("%s:%s:%08X+%X" % (f["file"].split("/")[-1], f["format"], f["start"], f["length"]) for f in e["files"]))')
if cmp -s "$work/ours.img" "$work/theirs.img" && cmp -s "$work/ours.img" "$work/hex.img" &&
    [ "$files" = "app.hex:ihex:9D000000+4000 config.srec:srec:9D004000+4400" ]; then
    pass "app.hex + config.srec: the image of srec_cat's merge; files $files"
else
    fail "merged image differs from srec_cat's, or files: $files"
fi
"$build/tarvel-sim" --port 0 --max-seconds 120 --dump "$work/sim.img" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q listening "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
target=$(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out" | head -1)
status=0
"$flash" flash "$work/app.hex" "$work/config.srec" --udp "$target" -q >"$work/flash.out" 2>&1 || status=$?
kill -INT "$sim_pid"
wait "$sim_pid" || true
sim_pid=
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

[ "$failures" = 0 ] || { echo "formats: $failures failed" >&2; exit 1; }
