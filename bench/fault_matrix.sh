#!/usr/bin/env bash
# Runs seeded erase-program-verify flashes of tarvel-flash against tarvel-sim with faults
# injected on every request kind, and sorts the outcomes:
#   success        "Verification successfull", exit 0, and the simulator's flash equal to the image
#   no response    "No Response from the device. Operation failed", exit 1
#   verify failed  "Verification failed" or a flash not trusted (stray data), exit 1
#   BAD: false success (exit 0 but the flash differs), crash, hang (past the time bound),
#        anything else
#   bench/fault_matrix.sh [RUNS] [BUILD_DIR] [JOBS]
set -euo pipefail
runs=${1:-100}
build=${2:-build}
jobs=${3:-2}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
firmware=$work/firmware.hex
"$build/bench/make_hex" "$firmware" 0x1000 16
"$build/tarvel-flash" info "$firmware" --write-image "$work/image.bin" >/dev/null

FAULTS="--drop-requests 0.1 --drop-answers 0.1 --duplicate 0.05 --corrupt 0.05 \
--delay 0.05 --delay-ms 600 --split 0.1 --noise 0.05"

run_one() {
    local seed=$1 dir=$work/run$1
    mkdir -p "$dir"
    "$build/tarvel-sim" --port 0 --seed "$seed" $FAULTS --dump "$dir/flash.bin" --max-seconds 200 \
        >"$dir/sim.out" 2>"$dir/sim.err" &
    local sim=$!
    for _ in $(seq 100); do grep -q listening "$dir/sim.out" 2>/dev/null && break; sleep 0.05; done
    local target
    target=$(sed -n 's/^tarvel-sim listening on //p' "$dir/sim.out")
    local status=0
    timeout 180 "$build/tarvel-flash" --quiet --udp "$target" flash "$firmware" >"$dir/flash.out" 2>&1 ||
        status=$?
    kill -INT "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    local outcome
    if [ "$status" -eq 0 ]; then
        if grep -q "Verification successfull" "$dir/flash.out" && cmp -s "$work/image.bin" "$dir/flash.bin"; then
            outcome=success
        else
            outcome=BAD-false-success
        fi
    elif [ "$status" -eq 124 ]; then
        outcome=BAD-hang
    elif [ "$status" -ge 128 ]; then
        outcome=BAD-crash
    elif [ "$status" -eq 1 ] && grep -q "No Response from the device" "$dir/flash.out"; then
        outcome=no-response
    elif [ "$status" -eq 1 ] && grep -qE "Verification failed|not trusted" "$dir/flash.out"; then
        outcome=verify-failed
    else
        outcome=BAD-other-$status
    fi
    echo "$seed $outcome" >"$dir/outcome"
}
export -f run_one
export work build firmware FAULTS

start=$(date +%s)
seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
end=$(date +%s)

cat "$work"/run*/outcome >"$work/outcomes"
count() { grep -c " $1\$" "$work/outcomes" || true; }
bad=$(grep -c " BAD" "$work/outcomes" || true)
echo "fault matrix: $runs seeded flashes of a 4 KiB firmware (257 records, 24 program frames), $((end - start)) s"
echo "faults: ${FAULTS//--/}"
printf '%-44s %5s\n' "outcome" "runs"
printf '%-44s %5s\n' "success (flash equal to the image)" "$(count success)"
printf '%-44s %5s\n' "No Response from the device" "$(count no-response)"
printf '%-44s %5s\n' "Verification failed / not trusted" "$(count verify-failed)"
printf '%-44s %5s\n' "BAD: success over a wrong flash" "$(count BAD-false-success)"
printf '%-44s %5s\n' "BAD: crash" "$(count BAD-crash)"
printf '%-44s %5s\n' "BAD: hang" "$(count BAD-hang)"
printf '%-44s %5s\n' "BAD: other" "$(grep -c ' BAD-other' "$work/outcomes" || true)"
if [ "$bad" -ne 0 ]; then
    grep " BAD" "$work/outcomes" >&2
    exit 1
fi
