#!/usr/bin/env bash
# tarvel-flash history over results files of 250,000, 500,000 and 1,000,000 board lines (real
# result lines of a station, made here with their serial numbers, runs and times varied): the
# time to find one board by its serial number (every line read) and to sum up per station, with
# the time per million lines, so that a cost that grows faster than the file shows.
#   bench/history.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
flash=$build/tarvel-flash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
line = {"bytes": 33792, "crc": 4050, "ended": "2026-12-18T10:45:58.102Z", "event": "result",
        "exit": 0, "files": [{"crc": 4050, "file": "examples/blinky.hex", "format": "ihex",
        "length": 33792, "sha256": "c73d47e7f3a5aba69428cb028647cc9b3af817d864d57cb952c87addc0ec8e93",
        "start": 2634022912}], "host": "line3-pi",
        "image_sha256": "223af58b84aaea8cbeb55fbfabca187283ba9687b20a5574d32efa274fa74596",
        "kbps": 184.4, "length": 33792, "log": ["Please reset device and invoke bootloader",
        "Tarvel connected", "Bootloader Firmware Version: 1.2", "Flash Erased",
        "Programming completed", "Verification successfull"], "operator": "anna",
        "retransmissions": 0, "round_outcomes": ["verified"], "rounds": 1,
        "run": "RUN", "seconds": 0.253, "slot": "udp:127.0.0.1:5001", "slot_board": 1, "board": 1,
        "serial_number": 0, "start": 2634022912, "started": "2026-12-18T10:45:57.849Z",
        "station_id": "STATION", "status": "ok", "target": "udp:127.0.0.1:5001", "tarvel": "1.1",
        "version": "1.2"}
text = json.dumps(line, separators=(",", ":"), sort_keys=True)
head, rest = text.split('"run":"RUN"')
middle, tail = rest.split('"serial_number":0')
for count in (250_000, 500_000, 1_000_000):
    with open(f"{work}/{count}.jsonl", "w") as out:
        chunk = []
        for k in range(count):
            station = f"Line {k % 4}"
            chunk.append(f'{head}"run":"{k // 1000:032x}"{middle}"serial_number":{1000 + k}'
                         f'{tail.replace("STATION", station).replace("ok", "ok" if k % 50 else "no-response")}\n')
            if len(chunk) == 10000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))
PY
printf '%-10s %9s %14s %14s %18s\n' lines MiB find_one_s summary_s find_s_per_million
for count in 250000 500000 1000000; do
    file=$work/$count.jsonl
    cat "$file" >/dev/null # from the page cache, as a file written by the stations is
    want=$((1000 + count - 1))
    start=$(date +%s%N)
    found=$("$flash" history "$file" --serial-number "$want" --json | wc -l)
    middle=$(date +%s%N)
    "$flash" history "$file" --summary >/dev/null
    end=$(date +%s%N)
    [ "$found" = 1 ] || { echo "history: found $found lines for serial number $want" >&2; exit 1; }
    awk -v n="$count" -v a="$start" -v b="$middle" -v c="$end" -v bytes="$(stat -c %s "$file")" \
        'BEGIN { f = (b - a) / 1e9; printf "%-10d %9d %14.3f %14.3f %18.3f\n", n, bytes / 1048576, f, (c - b) / 1e9, f * 1e6 / n }'
done
