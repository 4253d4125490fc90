#!/usr/bin/env bash
# The SDK in the Windows zip, used as a Windows developer would: the C example cross-built
# against sdk/include and sdk/lib/libtarvel.dll.a runs under Wine beside sdk/bin/tarvel.dll and
# flashes the Linux simulator over loopback; sdk/lib/tarvel.lib links with a Microsoft-style
# linker (lld-link) and the program it makes calls into tarvel.dll.
#   tests/windows/sdk.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
export LC_ALL=C.UTF-8
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
pass() { echo "sdk: ok   $1"; }
fail() {
    echo "sdk: FAIL $1" >&2
    failures=$((failures + 1))
}
zip=$(ls "$win"/tarvel-flash-*-win64.zip | head -1)
(cd "$work" && cmake -E tar xf "$zip")
root=$(ls -d "$work"/tarvel-flash-*-win64)
sdk=$root/sdk

# 1. The C example with MinGW-w64, against the zip's header and import library.
mkdir -p "$work/app"
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror "$sdk/examples/flash.c" -I"$sdk/include" \
    -L"$sdk/lib" -ltarvel -o "$work/app/flash.exe"
cp "$sdk/bin/tarvel.dll" "$work/app/"
"$linux/tarvel-sim" --port 0 --max-seconds 120 >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do
    grep -q listening "$work/sim.out" && break
    sleep 0.05
done
target=$(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out" | head -1)
status=0
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine "$work/app/flash.exe" "udp:$target" examples/blinky.hex </dev/null >"$work/flash.out" 2>&1 || status=$?
if [ "$status" = 0 ] && grep -q "flashed and verified" "$work/flash.out"; then
    pass "the C example, built against the zip's SDK, flashed the Linux simulator through tarvel.dll"
else
    fail "the C example under Wine: exit $status"
    cat "$work/flash.out" >&2
fi
# Names outside ASCII reach the DLL as UTF-8, whatever the ANSI code page.
for name in Prüfung.hex ファーム.hex; do
    cp examples/blinky.hex "$work/app/$name"
    status=0
    (cd "$work/app" && wine ./flash.exe "udp:$target" "$name" </dev/null >"$work/named.out" 2>&1) || status=$?
    if [ "$status" = 0 ] && grep -q "flashed and verified" "$work/named.out"; then
        pass "the C example opened $name"
    else
        fail "the C example on $name: exit $status"
        cat "$work/named.out" >&2
    fi
done

# 2. tarvel.lib with a Microsoft-style linker: a program with no C runtime whose entry returns
# tarvel_abi_version() from tarvel.dll.
if command -v lld-link >/dev/null && command -v clang >/dev/null; then
    cat >"$work/abi.c" <<'C'
#include <tarvel.h>
int entry(void) { return tarvel_abi_version() == TARVEL_ABI_VERSION ? 7 : 9; }
C
    clang --target=x86_64-pc-windows-msvc -ffreestanding -O1 -c "$work/abi.c" -I"$sdk/include" \
        -o "$work/abi.obj"
    lld-link /nologo /entry:entry /subsystem:console /nodefaultlib /out:"$work/app/abi.exe" \
        "$work/abi.obj" "$sdk/lib/tarvel.lib"
    status=0
    wine "$work/app/abi.exe" </dev/null >/dev/null 2>&1 || status=$?
    if [ "$status" = 7 ]; then
        pass "tarvel.lib links with lld-link; the program calls tarvel_abi_version in tarvel.dll"
    else
        fail "the program linked with tarvel.lib: exit $status (7 expected)"
    fi
else
    fail "lld-link or clang is missing (Debian packages lld, clang)"
fi

# 3. Only tarvel_* leaves the DLL.
others=$(x86_64-w64-mingw32-objdump -p "$sdk/bin/tarvel.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[ *[0-9]+\]' | grep -v '\] tarvel_' || true)
if [ -z "$others" ]; then
    pass "tarvel.dll exports only tarvel_* ($(x86_64-w64-mingw32-objdump -p "$sdk/bin/tarvel.dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -c '\] tarvel_') functions)"
else
    fail "tarvel.dll exports more: $others"
fi

# 4. tarvel.dll's version record is the library's version (as tarvel.h declares it), and the
# import library names nothing of the folder it was built in.
want=$(sed -n 's/^#define TARVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' "$sdk/include/tarvel.h" | paste -sd.)
record=$(strings -n 3 -el "$sdk/bin/tarvel.dll" | grep -A1 -x -E 'FileVersion|OriginalFilename' | grep -v -- -- | paste -sd'|')
if [ "$record" = "FileVersion|$want|OriginalFilename|tarvel.dll" ]; then
    pass "tarvel.dll's version record: $record"
else
    fail "tarvel.dll's version record: '$record', want version $want"
fi
members=$(x86_64-w64-mingw32-ar t "$sdk/lib/tarvel.lib" | tr '\n' ' ')
if [[ $members != *build* && $members != *work* && $members == tarvel* ]]; then
    pass "tarvel.lib's members: $(echo "$members" | cut -c1-60)..."
else
    fail "tarvel.lib's members name the build: $(echo "$members" | cut -c1-120)"
fi

[ "$failures" = 0 ] || { echo "sdk: $failures failed" >&2; exit 1; }
echo "sdk: all passed"
