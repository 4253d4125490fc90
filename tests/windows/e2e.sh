#!/usr/bin/env bash
# tarvel-flash.exe under Wine against the Linux simulator, as a Windows user would run it:
# info, a flash over UDP and over a COM port, one run over three targets, a damaged file and a
# device that vanishes. Every datagram goes to loopback.
#   tests/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD
# Wine must be set up (WINEPREFIX, a running wineserver); COM ports are made as links in the
# prefix's dosdevices folder to the simulator's pseudo-terminals.
set -euo pipefail
# Wine reads the Unix side's file names and arguments in the locale's character set: UTF-8.
export LC_ALL=C.UTF-8
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
dosdevices=${WINEPREFIX:-$HOME/.wine}/dosdevices
com_links=()
sims=()
cleanup() {
    local p
    for p in "${sims[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
    for p in "${com_links[@]}"; do rm -f "$dosdevices/$p"; done
    rm -rf "$work"
}
trap cleanup EXIT
# The wineserver writes a report when a pseudo-terminal it opened for a COM port hangs up. A
# server that a wine call started would write it into that call's output, which a check reads:
# each call makes sure a server with its output elsewhere is running first.
server_up() { wineserver -p60 </dev/null >/dev/null 2>&1 || true; }
failures=0
pass() { echo "e2e: ok   $1"; }
fail() {
    echo "e2e: FAIL $1" >&2
    failures=$((failures + 1))
}
# Its output goes to a file, never a pipe: a wineserver that a call starts after all would keep
# a pipe open, and the reader waiting, for as long as it lives.
flash_win() {
    server_up
    wine "$exe" "$@" </dev/null
}

# sim NAME [OPTIONS]: starts a simulator whose output goes to WORK/NAME.out and .err, and sets
# target to what it listens on.
sim() {
    local name=$1
    shift
    "$linux/tarvel-sim" --port 0 --max-seconds 300 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    sims+=($!)
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q listening "$work/$name.out" 2>/dev/null && break
        sleep 0.05
    done
    target=$(sed -n 's/^tarvel-sim listening on //p' "$work/$name.out" | head -1)
    [ -n "$target" ] || { cat "$work/$name.err" >&2; return 1; }
}
stop() { # stop PID: the simulator writes its summary and dump
    kill -INT "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# com N PTY: COMN is the pseudo-terminal PTY.
com() {
    ln -sfn "$2" "$dosdevices/com$1"
    com_links+=("com$1")
}

# 0. The program a user unpacks needs nothing but Windows' own DLLs.
unzip_dir=$work/unzipped
mkdir -p "$unzip_dir"
(cd "$unzip_dir" && cmake -E tar xf "$(ls "$win"/tarvel-flash-*-win64.zip)")
zipped=$(ls "$unzip_dir"/*/tarvel-flash.exe)
imports=$(for program in "$unzip_dir"/*/*.exe; do x86_64-w64-mingw32-objdump -p "$program"; done |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
foreign=$(echo "$imports" | tr ' ' '\n' | grep -v -x -E 'kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ws2_32.dll|winmm.dll|setupapi.dll|cfgmgr32.dll|bcrypt.dll|msvcrt.dll|ole32.dll|comctl32.dll|comdlg32.dll|' || true)
contents=$(cd "$unzip_dir" && find . -type f | sort | tr '\n' ' ')
if [ -z "$foreign" ] && [ -f "$unzip_dir"/*/README.txt ] && [ -f "$unzip_dir"/*/LICENSE.txt ] &&
    [ -f "$unzip_dir"/*/examples/blinky.hex ] && [ -f "$unzip_dir"/*/tarvel-update.exe ]; then
    pass "the zip holds $contents; the programs import only $imports"
else
    fail "the zip: $contents; imports: $imports"
fi
exe=$zipped
# The programs' version records, as Explorer's Details tab shows them.
for program in "$unzip_dir"/*/tarvel-flash.exe "$unzip_dir"/*/tarvel-update.exe; do
    record=$(strings -n 3 -el "$program" | grep -A1 -x -E 'ProductName|ProductVersion|FileVersion|CompanyName|OriginalFilename' | grep -v -- -- | paste -sd'|')
    name=$(basename "$program")
    if [ "$record" = "CompanyName|The Tarvel FW Update authors|FileVersion|1.1|OriginalFilename|$name|ProductName|Tarvel FW Update|ProductVersion|1.1" ]; then
        pass "version record of $name: $record"
    else
        fail "version record of $name: $record"
    fi
done

# 1. info gives what the Linux build gives.
for f in examples/blinky.hex tests/data/ramp32.hex tests/data/unaligned.hex tests/data/odd_lines.hex; do
    "$linux/tarvel-flash" info "$f" >"$work/info.linux" 2>&1 || true
    flash_win info "$f" >"$work/info.raw" 2>&1 || true
    tr -d '\r' <"$work/info.raw" >"$work/info.win"
    if cmp -s "$work/info.linux" "$work/info.win"; then
        pass "info $f: $(grep -h crc "$work/info.win")"
    else
        fail "info $f differs"
        diff "$work/info.linux" "$work/info.win" >&2 || true
    fi
done
"$linux/tarvel-flash" info examples/blinky.hex --write-image "$work/image.bin" >/dev/null
# The other formats, and merged files, read alike on both systems.
srec_cat examples/blinky.hex -intel -o "$work/blinky.srec" -motorola
srec_cat examples/blinky.hex -intel -crop 0x1D000000 0x1D004000 -o "$work/app.hex" -intel
srec_cat examples/blinky.hex -intel -exclude 0x1D000000 0x1D004000 -o "$work/config.srec" -motorola
srec_cat examples/blinky.hex -intel -crop 0x1D000000 0x1D008400 -fill 0xFF 0x1D000000 0x1D008400 \
    -offset -0x1D000000 -o "$work/window.bin" -binary
for args in "$work/blinky.srec" tests/data/elf/tarvel_app.elf "$work/window.bin --base 0x1D000000" \
    "$work/app.hex $work/config.srec" "$work/window.bin"; do
    # shellcheck disable=SC2086
    "$linux/tarvel-flash" info $args 2>&1 | sed "s|$work/||g" >"$work/info.linux" || true
    # shellcheck disable=SC2086
    flash_win info $args >"$work/info.raw" 2>&1 || true
    tr -d '\r' <"$work/info.raw" | sed "s|$work/||g" >"$work/info.win"
    if cmp -s "$work/info.linux" "$work/info.win"; then
        pass "info ${args//$work\//}: $(grep -h -E 'crc|format|firmware' "$work/info.win" | paste -sd' ')"
    else
        fail "info ${args//$work\//} differs"
        diff "$work/info.linux" "$work/info.win" >&2 || true
    fi
done
# A folder and a file name with blanks and letters outside ASCII, and an image written there.
mkdir -p "$work/Prüfstand Ä"
cp examples/blinky.hex "$work/Prüfstand Ä/blinky ✓.hex"
flash_win info "$work/Prüfstand Ä/blinky ✓.hex" --write-image "$work/Prüfstand Ä/image ✓.bin" \
    >"$work/info.raw" 2>&1 || true
tr -d '\r' <"$work/info.raw" >"$work/info.win"
if grep -q "crc: 0x0FD2" "$work/info.win" && cmp -s "$work/Prüfstand Ä/image ✓.bin" "$work/image.bin"; then
    pass "info and --write-image with blanks and non-ASCII letters in the paths"
else
    fail "non-ASCII paths"
    cat "$work/info.win" >&2
fi

# flash_into NAME LINK...: flashes the example over LINK into the running simulator, stops it,
# and checks the result and that the simulator's flash (dumped to WORK/NAME.bin) is the image.
flash_into() {
    local name=$1 status=0
    shift
    flash_win flash examples/blinky.hex "$@" >"$work/flash.out" 2>&1 || status=$?
    stop "$sim_pid"
    if [ "$status" = 0 ] && grep -q "Verification successfull" "$work/flash.out" &&
        cmp -s "$work/$name.bin" "$work/image.bin"; then
        pass "flash over $name verified, the device's flash equals the image"
    else
        fail "flash over $name (exit $status)"
        cat "$work/flash.out" >&2
    fi
}

# 2. A flash over UDP.
sim UDP --dump "$work/UDP.bin"
flash_into UDP --udp "$target"

# 2b. A serial number from a counter file the Windows program makes, locks and replaces.
sim SERIAL --dump "$work/SERIAL.bin"
status=0
flash_win flash examples/blinky.hex --udp "$target" --serial-number 0x1D400000:4 \
    --serial-number-file "$work/serial.txt" --serial-number-start 42 >"$work/flash.out" 2>&1 || status=$?
stop "$sim_pid"
held=$(od -An -tx1 -j $((0x400000)) -N4 "$work/SERIAL.bin" | tr -d ' \n')
if [ "$status" = 0 ] && [ "$(tr -d '\r\n' <"$work/serial.txt")" = 43 ] && [ "$held" = 2a000000 ] &&
    grep -q "Verification successfull" "$work/flash.out"; then
    pass "serial number 42 written at 0x1D400000 and verified; the counter holds 43"
else
    fail "serial number (exit $status, counter $(cat "$work/serial.txt" 2>/dev/null), flash $held)"
    cat "$work/flash.out" >&2
fi

# The counter held open by a program that lets no one change it (a spreadsheet), and one to be
# made in a folder that is not there: each refused with its reason before anything is sent,
# the counter unchanged.
wine "$win/tests/windows/holder.exe" file "$(winepath -w "$work/serial.txt" 2>/dev/null)" 60 \
    </dev/null >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 200); do grep -q held "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
for line in "$work/serial.txt|is open in another program that keeps others from changing it" \
    "$work/no-such-folder/serial.txt|its folder '$(winepath -w "$work/no-such-folder" 2>/dev/null)' does not exist"; do
    IFS='|' read -r counter want <<<"$line"
    status=0
    out=$(flash_win flash examples/blinky.hex --udp 127.0.0.1:9 --serial-number 0x1D400000:4 \
        --serial-number-file "$(winepath -w "$counter" 2>/dev/null)" --serial-number-start 1 2>&1) || status=$?
    if [ "$status" = 2 ] && [[ $out == *"$want"* ]] && [[ $out != *"Please reset"* ]] &&
        [ "$(tr -d '\r\n' <"$work/serial.txt")" = 43 ]; then
        pass "counter refused: $(echo "$out" | tr -d '\r' | grep -v warning | head -1 | cut -c1-110)"
    else
        fail "counter $counter: exit $status: $out"
    fi
done
kill -KILL "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
# A results file held the same way: refused with the remedy, before anything is sent.
: >"$work/held.jsonl"
wine "$win/tests/windows/holder.exe" file "$(winepath -w "$work/held.jsonl" 2>/dev/null)" 60 \
    </dev/null >"$work/holder2.out" 2>&1 &
holder=$!
for _ in $(seq 200); do grep -q held "$work/holder2.out" 2>/dev/null && break; sleep 0.1; done
status=0
out=$(flash_win version --udp 127.0.0.1:9 --results "$(winepath -w "$work/held.jsonl" 2>/dev/null)" 2>&1) ||
    status=$?
if [ "$status" = 2 ] && [[ $out == *"keeps others from writing it (a spreadsheet or an editor): close it there"* ]]; then
    pass "a results file held open: $(echo "$out" | tr -d '\r' | head -1 | cut -c1-110)"
else
    fail "results file held open: exit $status: $out"
fi
kill -KILL "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# 3. A flash over COM7, a pseudo-terminal of the simulator.
sim COM7 --serial --dump "$work/COM7.bin"
com 7 "$target"
flash_into COM7 --serial COM7

# 4. Three targets, two UDP and one COM, one of the UDP ones silent (nothing listens there).
sim a
a=$target
a_pid=$sim_pid
sim s --serial
com 8 "$target"
s_pid=$sim_pid
status=0
flash_win flash examples/blinky.hex --udp "$a" --udp 127.0.0.1:9 --serial COM8 --json --rounds 1 \
    >"$work/gang.json" 2>"$work/gang.err" || status=$?
stop "$a_pid"
stop "$s_pid"
results=$(grep -c '"event":"result"' "$work/gang.json" || true)
verified=$(grep '"event":"result"' "$work/gang.json" | grep -c '"status":"ok"' || true)
silent=$(grep '"event":"result"' "$work/gang.json" | grep '127.0.0.1:9' | grep -c '"status":"no-response"' || true)
if [ "$status" = 1 ] && [ "$results" = 3 ] && [ "$verified" = 2 ] && [ "$silent" = 1 ]; then
    pass "three targets: exit 1, three results, two verified, the silent one no-response"
else
    fail "three targets: exit $status, $results results, $verified verified, $silent silent"
    cat "$work/gang.json" "$work/gang.err" >&2
fi

# 5. A damaged file is refused before anything is sent.
sed '5s/.$/0/' examples/blinky.hex >"$work/damaged.hex"
if cmp -s examples/blinky.hex "$work/damaged.hex"; then sed -i '5s/.$/1/' "$work/damaged.hex"; fi
sim d
status=0
flash_win flash "$work/damaged.hex" --udp "$target" >"$work/flash.out" 2>&1 || status=$?
stop "$sim_pid"
if [ "$status" = 2 ] && grep -q 'damaged.hex:5' "$work/flash.out" && grep -q ': 0 datagrams' "$work/d.err"; then
    pass "a damaged file: $(grep -m1 'damaged.hex:5' "$work/flash.out" | tr -d '\r' | cut -c1-90)"
else
    fail "damaged file (exit $status)"
    cat "$work/flash.out" "$work/d.err" >&2
fi

# 6. The device vanishes in the middle of a flash: the run ends within 10 s, exit 1.
"$linux/bench/make_hex" "$work/big.hex" 0x80000 16
sim v
status=0
start_ns=$(date +%s%N)
flash_win flash "$work/big.hex" --udp "$target" --quiet >"$work/flash.out" 2>&1 &
flash_pid=$!
sleep 2
{
    kill -9 "$sim_pid"
    wait "$sim_pid"
} 2>/dev/null || true
killed_ns=$(date +%s%N)
wait "$flash_pid" || status=$?
took_ms=$((($(date +%s%N) - killed_ns) / 1000000))
if [ "$status" = 1 ] && [ "$took_ms" -lt 10000 ]; then
    pass "the device vanished 2 s into the flash: exit 1 after $took_ms ms"
else
    fail "vanished device: exit $status after $took_ms ms ($(((killed_ns - start_ns) / 1000000)) ms in)"
    cat "$work/flash.out" >&2
fi

# 7. Ctrl-C (Wine delivers SIGINT as the console's Ctrl-C) in a run over two targets, sent when
# the run's first progress event arrives: each worker is asked to stop and reports
# "interrupted", as on Linux.
sim i --count 2
for _ in $(seq 100); do
    [ "$(grep -c listening "$work/i.out")" = 2 ] && break
    sleep 0.05
done
read -r -a pair < <(sed -n 's/^tarvel-sim listening on //p' "$work/i.out" | tr '\n' ' ') || true
status=0
server_up
wine "$exe" flash "$work/big.hex" --udp "${pair[0]}" --udp "${pair[1]}" --json --rounds 1 \
    </dev/null >"$work/int.json" 2>"$work/int.err" &
flash_pid=$!
for _ in $(seq 600); do
    grep -q '"event":"progress"' "$work/int.json" 2>/dev/null && break
    sleep 0.05
done
kill -INT "$flash_pid"
wait "$flash_pid" || status=$?
stop "$sim_pid"
interrupted=$(grep '"event":"result"' "$work/int.json" | grep -c '"error":"interrupted"' || true)
if [ "$status" = 2 ] && [ "$interrupted" = 2 ]; then
    pass "Ctrl-C at the first progress event of a run over two targets: exit 2, both \"interrupted\""
else
    fail "Ctrl-C: exit $status, $interrupted interrupted"
    grep -v progress "$work/int.json" "$work/int.err" >&2 || true
fi

# 8. Ctrl-C before any output: the run waits on its targets file (a FIFO) when it comes, and
# still ends with an "interrupted" result per target, the summary and exit 2.
mkfifo "$work/targets.fifo"
status=0
server_up
wine "$exe" version --targets "$work/targets.fifo" --json </dev/null >"$work/early.json" \
    2>"$work/early.err" &
flash_pid=$!
exec 9>"$work/targets.fifo" # opened once the program opens it to read: it is running
sleep 0.5
kill -INT "$flash_pid"
sleep 0.5
printf -- '--udp 127.0.0.1:9\n--udp 127.0.0.1:19\n' >&9
exec 9>&-
wait "$flash_pid" || status=$?
interrupted=$(grep '"event":"result"' "$work/early.json" | grep -c 'interrupted' || true)
if [ "$status" = 2 ] && [ "$interrupted" = 2 ] && tail -1 "$work/early.json" | grep -q '"event":"summary"'; then
    pass "Ctrl-C before any output: exit 2, both targets \"interrupted\", the summary"
else
    fail "early Ctrl-C: exit $status, $interrupted interrupted"
    cat "$work/early.json" "$work/early.err" >&2 || true
fi

# 9. A COM port has one name: COM9 and \\.\com9 are one target, and one lock.
sim l --serial --erase-delay 3000
com 9 "$target"
status=0
flash_win version --serial COM9 --serial '\\.\com9' >"$work/twice.out" 2>&1 || status=$?
if [ "$status" = 2 ] && grep -q 'serial:COM9' "$work/twice.out"; then
    pass "COM9 and \\\\.\\com9 in one run: refused as one device ($(head -1 "$work/twice.out" | tr -d '\r' | cut -c1-70))"
else
    fail "COM9 twice: exit $status"
    cat "$work/twice.out" >&2
fi
server_up
wine "$exe" erase --serial COM9 </dev/null >"$work/first.out" 2>&1 &
first_pid=$!
for _ in $(seq 100); do
    grep -q "Tarvel connected" "$work/first.out" 2>/dev/null && break
    sleep 0.05
done
status=0
flash_win version --serial '\\.\com9' >"$work/second.out" 2>&1 || status=$?
wait "$first_pid" || true
stop "$sim_pid"
if [ "$status" = 2 ] && grep -q 'another tarvel-flash' "$work/second.out"; then
    pass "a second run on \\\\.\\com9 while one erases COM9: refused by the one lock"
else
    fail "second run on the same port: exit $status"
    cat "$work/first.out" "$work/second.out" >&2
fi

# 10. Windows habits: a UTF-16 file (Notepad's "Unicode") is named as such; --help speaks of COM
# ports and device names, not of /dev, by-id names or hidraw nodes.
iconv -f UTF-8 -t UTF-16 examples/blinky.hex >"$work/unicode.hex"
status=0
flash_win info "$work/unicode.hex" >"$work/utf16.out" 2>&1 || status=$?
if [ "$status" = 2 ] && grep -q 'is UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI' "$work/utf16.out"; then
    pass "a UTF-16 file: $(tr -d '\r' <"$work/utf16.out" | cut -c1-90)"
else
    fail "UTF-16 file: exit $status"
    cat "$work/utf16.out" >&2
fi
flash_win --help >"$work/help.out" 2>&1 || true
if grep -q 'COM1..COM256' "$work/help.out" && ! grep -q -E '/dev/|by-id|hidraw' "$work/help.out"; then
    pass "--help names COM ports, and no /dev/ path, by-id name or hidraw node"
else
    fail "--help: $(grep -n -E '/dev/|by-id|hidraw' "$work/help.out" | head -3)"
fi

# 11. A station over two UDP slots, each with a board seated: both flashed, the run ends after
# two boards; the command after each board runs with the result in its environment.
sim st1 --dump "$work/st1.bin"
st1=$target
st1_pid=$sim_pid
sim st2 --dump "$work/st2.bin"
st2=$target
st2_pid=$sim_pid
status=0
flash_win station examples/blinky.hex --udp "$st1" --udp "$st2" --boards 2 --json \
    --on-result 'cmd /c echo hook %TARVEL_SLOT% %TARVEL_RESULT%' \
    >"$work/station.json" 2>"$work/station.err" || status=$?
stop "$st1_pid"
stop "$st2_pid"
results=$(grep '"event":"result"' "$work/station.json" | grep -c '"status":"ok"' || true)
# The two slots' commands write to one stderr at once, and cmd writes a line's text and its end
# apart: count what they said, not lines.
hooks=$(tr -d '\r' <"$work/station.err" | grep -o "hook udp:127.0.0.1:[0-9]* ok" | wc -l)
if [ "$status" = 0 ] && [ "$results" = 2 ] && [ "$hooks" = 2 ] &&
    grep '"event":"summary"' "$work/station.json" | grep -q '"boards":2,' &&
    cmp -s "$work/st1.bin" "$work/st2.bin" && cmp -s "$work/st1.bin" "$work/UDP.bin"; then
    pass "station over two UDP slots: two boards flashed and verified, the command ran after each"
else
    fail "station: exit $status, $results results ok, $hooks hook lines"
    cat "$work/station.json" "$work/station.err" >&2
fi

# 11b. A hook named without its extension is found as cmd finds it (PATHEXT: lamp2 is lamp2.bat);
# a PowerShell script is refused with how to run it, as any hook that cannot start.
printf '@echo lamp2 %%TARVEL_RESULT%%\r\n' >"$work/lamp2.bat"
printf 'Write-Output "never run"\r\n' >"$work/lamp.ps1"
lamp_dir=$(winepath -w "$work" 2>/dev/null)
for hook in lamp2 lamp.ps1; do
    sim "hook_$hook"
    status=0
    flash_win station examples/blinky.hex --udp "$target" --boards 1 --json --rounds 1 \
        --on-result "$lamp_dir\\$hook" >"$work/$hook.json" 2>"$work/$hook.err" || status=$?
    stop "$sim_pid"
    said=$(cat "$work/$hook.err" "$work/$hook.json" | tr -d '\r')
    if [ "$hook" = lamp2 ] && [ "$status" = 0 ] && [[ $said == *"lamp2 ok"* ]]; then
        pass "a hook named lamp2 runs lamp2.bat (PATHEXT)"
    elif [ "$hook" = lamp.ps1 ] && [ "$status" = 2 ] &&
        [[ $said == *"is a PowerShell script, which runs through PowerShell: --on-result"* ]] &&
        [[ $said == *"powershell -NoProfile -File "* ]] && [[ $said == *'"hooks_not_started":1'* ]]; then
        pass "a PowerShell hook is refused with how to run it, as a hook that cannot start"
    else
        fail "hook $hook: exit $status: $said"
    fi
done

# 12. A station on COM6, whose port goes with its board (a USB serial adapter on the board) and
# comes back with the next on the same name: the slot opens it again and flashes both boards.
sim b1 --serial --dump "$work/b1.bin"
com 6 "$target"
b1_pid=$sim_pid
status=0
timeout 120 wine "$exe" station examples/blinky.hex --serial COM6 --boards 2 --json --rounds 1 \
    </dev/null >"$work/com_station.json" 2>"$work/com_station.err" &
station_pid=$!
for _ in $(seq 600); do grep -q '"event":"result"' "$work/com_station.json" 2>/dev/null && break; sleep 0.1; done
stop "$b1_pid"
rm -f "$dosdevices/com6"
sleep 1
sim b2 --serial --dump "$work/b2.bin"
com 6 "$target"
b2_pid=$sim_pid
wait "$station_pid" || status=$?
stop "$b2_pid"
results=$(grep '"event":"result"' "$work/com_station.json" | grep -c '"status":"ok"' || true)
if [ "$status" = 0 ] && [ "$results" = 2 ] && cmp -s "$work/b1.bin" "$work/UDP.bin" &&
    cmp -s "$work/b2.bin" "$work/UDP.bin"; then
    pass "station on COM6: the port went with the first board and came back; both boards flashed"
else
    fail "station on COM6: exit $status, $results results ok"
    cat "$work/com_station.json" "$work/com_station.err" >&2
fi

# 13. Outputs that are devices are refused before anything is read or sent.
for line in "info examples/blinky.hex --write-image con.bin|is the Windows device CON" \
    "flash examples/blinky.hex --udp 127.0.0.1:9 --trace COM6|is the Windows device COM6" \
    "info examples/blinky.hex --write-image \\\\.\\PhysicalDrive0|is a device"; do
    IFS='|' read -r words want <<<"$line"
    status=0
    # shellcheck disable=SC2086
    out=$(flash_win $words 2>&1) || status=$?
    if [ "$status" = 2 ] && [[ $out == *"$want"* ]]; then
        pass "$words: refused ($(echo "$out" | tr -d '\r' | head -1 | cut -c1-80))"
    else
        fail "$words: exit $status: $out"
    fi
done

# 14. A hook that starts a child and sleeps past the limit: at the limit both are gone (the board
# passed: exit 0). Ctrl-C while such a hook runs ends it, its child and the station at once, with
# the summary.
sleeper=$(winepath -w "$win/tests/windows/hook_sleeper.exe" 2>/dev/null)
hook_left() { pgrep -f 'hook_sleeper.exe (parent|child)' >/dev/null; }
sim h1
status=0
flash_win station examples/blinky.hex --udp "$target" --boards 1 --json --rounds 1 \
    --on-result "$sleeper parent 40" >"$work/hook_limit.json" 2>"$work/hook_limit.err" || status=$?
stop "$sim_pid"
sleep 1
left=no
hook_left && left=yes
if [ "$status" = 0 ] && [ "$left" = no ] &&
    grep -q 'ran past 10 s and was ended' "$work/hook_limit.err" &&
    grep -q '^sleeping' "$work/hook_limit.err"; then
    pass "a hook and its child past the limit: both ended"
else
    fail "hook past the limit: exit $status, processes left: $left"
    cat "$work/hook_limit.json" "$work/hook_limit.err" >&2
    pkill -f 'hook_sleeper.exe' || true
fi
sim h2
status=0
server_up
wine "$exe" station examples/blinky.hex --udp "$target" --boards 2 --json --rounds 1 \
    --on-result "$sleeper parent 40" </dev/null >"$work/hook_int.json" 2>"$work/hook_int.err" &
station_pid=$!
for _ in $(seq 600); do grep -q '^sleeping' "$work/hook_int.err" 2>/dev/null && break; sleep 0.05; done
start_ns=$(date +%s%N)
kill -INT "$station_pid"
wait "$station_pid" || status=$?
took_ms=$((($(date +%s%N) - start_ns) / 1000000))
stop "$sim_pid"
left=no
hook_left && left=yes
# The bound is far below the hook's 10 s limit: a station that waits for the hook cannot pass.
if [ "$status" = 0 ] && [ "$left" = no ] && [ "$took_ms" -lt 4000 ] &&
    grep -q 'was ended as the station stopped' "$work/hook_int.err" &&
    tail -1 "$work/hook_int.json" | grep -q '"event":"summary"'; then
    pass "Ctrl-C while a hook runs: the hook, its child and the station ended in $took_ms ms, the summary"
else
    fail "Ctrl-C during a hook: exit $status after $took_ms ms, processes left: $left"
    cat "$work/hook_int.json" "$work/hook_int.err" >&2
    pkill -f 'hook_sleeper.exe' || true
fi

# 15. The production record on Windows: two runs of two targets each append to one results file
# at once, after a line a killed run left torn; every board's line is whole, and history finds
# them, names the torn line and sums them up.
records=$work/results.jsonl
printf '{"event":"result","tar' >"$records"
pids=()
for run in 1 2; do
    sim "rec${run}a"
    a=$target
    sim "rec${run}b"
    b=$target
    server_up
    wine "$exe" version -q --udp "$a" --udp "$b" --results "$(winepath -w "$records" 2>/dev/null)" \
        --station-id "win$run" </dev/null >/dev/null 2>&1 &
    pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=$?; done
summary=$(flash_win history "$(winepath -w "$records" 2>/dev/null)" --summary --json 2>"$work/history.err" | tr -d '\r')
whole=$(tail -n +2 "$records" | tr -d '\r' | python3 -c 'import json, sys; print(sum(1 for l in sys.stdin if json.loads(l)))')
if [ "$status" = 0 ] && [ "$whole" = 6 ] && grep -q ':1: not a record' "$work/history.err" &&
    [[ $summary == *'"boards":4,"damaged_lines":1,"failed":0,"passed":4'* ]]; then
    pass "two runs appended to one results file at once: $whole whole lines after the torn one; history: $summary"
else
    fail "results file: exit $status, $whole whole lines, history: $summary"
    cat "$records" "$work/history.err" >&2
fi

# 15b. Windows' ways with a command line: a wildcard in a file operand (cmd leaves it to the
# program), expanded as the C runtime's setargv would, and taken as written when quoted; /? for
# help; a results file saved as UTF-16 by PowerShell 5.1 read as its lines.
mkdir -p "$work/line"
cp "$records" "$work/line/a.jsonl"
python3 - "$records" "$work/line/b.jsonl" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
PY
pattern="$(winepath -w "$work/line" 2>/dev/null)\*.jsonl"
wild=$(flash_win history "$pattern" --summary --json 2>"$work/wild.err" | tr -d '\r')
# A word with a blank reaches the program in quotes (Wine quotes it as cmd users do).
mkdir -p "$work/line two"
cp "$records" "$work/line two/a.jsonl"
quoted_status=0
flash_win history "$(winepath -w "$work/line two" 2>/dev/null)\*.jsonl" --summary --json \
    >/dev/null 2>"$work/quoted.err" || quoted_status=$?
help_status=0
flash_win '/?' >"$work/help.out" 2>&1 || help_status=$?
if [[ $wild == *'"boards":8,"damaged_lines":2,'* ]] && [ "$quoted_status" != 0 ] &&
    [ "$help_status" = 0 ] && grep -q 'Usage: tarvel-flash' "$work/help.out"; then
    pass "history $pattern: both files (one UTF-16) read: $wild; quoted, the pattern is a name; /? is the help"
else
    fail "wildcards: $wild (status of the quoted pattern $quoted_status), /? exit $help_status"
    cat "$work/wild.err" "$work/quoted.err" "$work/help.out" >&2
fi

# 16. The station's page, served by the Windows program: the page (the same bytes as the Linux
# build's), its state and metrics read from Linux over loopback while two boards are flashed, a
# POST refused; Ctrl-C ends the station and its server.
ports=$(python3 -c 'import socket
ss = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
read -r pa pb <<<"$ports"
server_up
wine "$exe" station examples/blinky.hex --udp "127.0.0.1:$pa" --udp "127.0.0.1:$pb" --http 0 \
    --json --station-id win </dev/null >"$work/page.json" 2>"$work/page.err" &
page_pid=$!
url=
for _ in $(seq 600); do
    url=$(tr -d '\r' <"$work/page.err" | sed -n 's/^tarvel-flash: station page: \(http[^ ]*\).*/\1/p')
    [ -n "$url" ] && break
    sleep 0.05
done
get() { curl -fsS --max-time 10 "$url$1"; }
page_ok=no
[ -n "$url" ] && [ "$(get "" | sha256sum)" = "$(sha256sum <"$PWD/cli/page/index.html")" ] &&
    [ "$(get station.js | sha256sum)" = "$(sha256sum <"$PWD/cli/page/station.js")" ] && page_ok=yes
waiting=$(get api/state 2>/dev/null | python3 -c 'import json, sys
print(sum(s["state"] == "waiting" for s in json.load(sys.stdin)["slots"]))' 2>/dev/null || true)
"$linux/tarvel-sim" --port "$pa" --max-seconds 120 --quiet >/dev/null 2>&1 &
board_a=$!
"$linux/tarvel-sim" --port "$pb" --max-seconds 120 --quiet >/dev/null 2>&1 &
board_b=$!
for _ in $(seq 1200); do
    [ "$(grep -c '"event":"result"' "$work/page.json" 2>/dev/null)" = 2 ] && break
    sleep 0.05
done
metrics=$(get metrics 2>/dev/null | grep -c '^tarvel_station_boards_total{slot="udp:127.0.0.1:[0-9]*",status="ok"} 1$' || true)
post=$(curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 10 "${url}api/state" || true)
kill -INT "$page_pid"
status=0
wait "$page_pid" || status=$?
stop "$board_a"
stop "$board_b"
after=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "${url}api/state" || true)
if [ "$page_ok" = yes ] && [ "$waiting" = 2 ] && [ "$metrics" = 2 ] && [ "$post" = 405 ] &&
    [ "$status" = 0 ] && [ "$after" = 000 ]; then
    pass "station --http on Windows: the page, its state and metrics over loopback, POST 405, gone with the station"
else
    fail "station page: url '$url', page $page_ok, $waiting waiting, $metrics ok counts, POST $post, exit $status, after $after"
    cat "$work/page.err" >&2
fi

[ "$failures" = 0 ] || { echo "e2e: $failures failed" >&2; exit 1; }
echo "e2e: all passed"
