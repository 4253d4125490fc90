#!/usr/bin/env bash
# Flashes a generated 256 KiB firmware (16-byte records) into 1, 8 and 32 simulated devices on
# loopback UDP, each count in one tarvel-flash command, and prints per count: the wall time,
# its ratio to one device, the aggregate throughput and the flashers' peak memory per device
# (the worker's own peak plus the scheduling process's share).
#   bench/gang.sh [BUILD_DIR] [COUNTS...]
set -euo pipefail
build=${1:-build}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(1 8 32)
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { echo "gang: python3 missing" >&2; exit 2; }
work=$(mktemp -d)
sim_pid=
trap '[ -z "$sim_pid" ] || kill -INT "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
file=$work/firmware-256k.hex
"$build/bench/make_hex" "$file" 0x40000 16

printf '%8s %9s %9s %12s %16s\n' devices wall_s ratio aggregate_KB/s peak_MiB/device
one=
for n in "${counts[@]}"; do
    "$build/tarvel-sim" --port 0 --count "$n" --quiet >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 200); do
        [ "$(grep -c listening "$work/sim.out" 2>/dev/null)" -ge "$n" ] && break
        sleep 0.05
    done
    targets=()
    while read -r address; do targets+=(--udp "$address"); done \
        < <(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
    a=$(date +%s%N)
    status=0
    timer=()
    [ ! -x /usr/bin/time ] || timer=(/usr/bin/time -o "$work/time.out" -f %M)
    "${timer[@]}" "$build/tarvel-flash" flash "$file" --json "${targets[@]}" \
        >"$work/run.json" 2>"$work/run.err" || status=$?
    b=$(date +%s%N)
    kill -INT "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
    if [ "$status" -ne 0 ]; then
        echo "gang: $n devices: tarvel-flash exited $status" >&2
        grep '"result"' "$work/run.json" | grep -v '"status":"ok"' >&2 || cat "$work/run.err" >&2
        exit 1
    fi
    wall=$(awk -v ns="$((b - a))" 'BEGIN { printf "%.3f", ns / 1e9 }')
    [ -n "$one" ] || one=$wall
    own=$(tail -1 "$work/time.out" 2>/dev/null || echo 0)
    python3 - "$work/run.json" "$n" "$wall" "$one" "$own" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
n, wall, one = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
results = [e for e in events if e["event"] == "result"]
summary = events[-1]
assert summary["event"] == "summary" and summary["ok"] == n, summary
workers = [r.get("peak_kib", 0) for r in results]
if n == 1:  # one device runs in the flasher itself: its own peak, measured by time(1)
    per_device = float(sys.argv[5] or 0) / 1024
else:
    per_device = (sum(workers) / len(workers) + summary.get("peak_kib", 0) / n) / 1024
total_kb = sum(r["bytes"] for r in results) / 1024
print("%8d %9.3f %9.2f %12.1f %16.1f" % (n, wall, wall / one, total_kb / wall, per_device))
PY
done
