#!/usr/bin/env bash
# The native window under Wine on a virtual X display, driven by its control ids against the
# Linux simulator on loopback: the window's layout and first states, About, Ethernet, connect,
# a file through the open-file dialog, Erase-Program-Verify, a file with no data refused, an
# S-record and an ELF file flashed, and the exit question. The simulator's flash must then equal
# the image of the last file flashed.
#   tests/windows/window.sh LINUX_BUILD WINDOWS_BUILD [PICTURE.png]
set -euo pipefail
export LC_ALL=C.UTF-8
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
picture=${3:-}
cd "$(dirname "$0")/../.."
command -v xvfb-run >/dev/null || { echo "window: xvfb-run missing (Debian package xvfb)" >&2; exit 2; }
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
start_sim "$linux" "$work" --max-seconds 300 --dump "$work/flash.bin"
port=${sim_target##*:}
exe=$(winepath -w "$win/tarvel-update.exe")
hex=$(winepath -w examples/blinky.hex)
bmp=$(winepath -w "$work/window.bmp")
printf ':00000001FF\n' >"$work/no-data.hex"
no_data=$(winepath -w "$work/no-data.hex")
srec=$(winepath -w tests/data/ramp32.srec)
elf=$(winepath -w tests/data/elf/tarvel_app.elf)
# A wineserver started without a display cannot open windows: this run starts its own.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
status=0
# A station that holds a board on a loopback port where nothing answers: the window must not
# take that board. It runs on the display's wineserver, beside the window.
held_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export win work hex held_port
# In a Wine desktop of its own, which draws the windows' frames and captions (the bare X display
# has no window manager to draw them).
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    wine "$win/tarvel-flash.exe" station "$hex" --json --udp "127.0.0.1:$held_port" </dev/null \
        >"$work/station.out" 2>"$work/station.err" &
    station=$!
    for _ in $(seq 300); do grep -q "\"state\":\"waiting\"" "$work/station.out" 2>/dev/null && break; sleep 0.1; done
    status=0
    wine explorer /desktop=tarvel,640x720 "$win/tests/windows/window_driver.exe" "$@" || status=$?
    kill -INT "$station" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$station" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$station" 2>/dev/null || true
    exit "$status"' window "$exe" "$hex" "$port" "$bmp" "$no_data" "$srec" "$elf" "$held_port" \
    </dev/null >"$work/driver.out" 2>"$work/driver.err" || status=$?
cat "$work/driver.out"
wineserver -k 2>/dev/null || true
stop_sim
"$linux/tarvel-flash" info tests/data/elf/tarvel_app.elf --write-image "$work/image.bin" >/dev/null
if cmp -s "$work/flash.bin" "$work/image.bin"; then
    echo "window: ok   the simulator's flash equals the image of the last file flashed"
else
    echo "window: FAIL the simulator's flash differs from the image of the last file flashed" >&2
    status=1
fi
if [ "$status" != 0 ]; then
    grep -v '^wine: \|fixme\|^it looks like\|^multiarch\|^execute\|^apt-get' "$work/driver.err" >&2 || true
    cat "$work/sim.err" >&2
fi
if [ -n "$picture" ] && [ -f "$work/window.bmp" ]; then
    convert "$work/window.bmp" "$picture" && echo "window: picture $picture"
fi
exit "$status"
