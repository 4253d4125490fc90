#!/usr/bin/env bash
# Runs seeded flashes of tarvel-flash against tarvel-sim with faults injected on every request
# kind, for each fault profile and for --rounds 1 and --rounds 3, and sorts the outcomes:
#   verified       exit 0, result "ok", and the simulator's flash equal to the image
#   no answer      exit 1, result "no-response"
#   verify failed  exit 1, result "verification-failed" (a CRC mismatch or stray data)
#   BAD: false success (exit 0 but the flash differs), crash, hang (past the time bound),
#        anything else
# Profiles:
#   realistic  1% of requests and of answers dropped, 0.1% duplicated, 0.1% corrupted
#   harsh      10% of requests and answers dropped, 5% duplicated, 5% corrupted, 5% delayed
#              600 ms, 10% split in two, 5% preceded by noise
#   bench/fault_matrix.sh [RUNS] [PROFILE|all] [BUILD_DIR] [JOBS]
# ROUNDS="1 3" (the default) names the --rounds values to run.
set -euo pipefail
runs=${1:-100}
profile_arg=${2:-all}
build=${3:-build}
jobs=${4:-2}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
firmware=$work/firmware.hex
"$build/bench/make_hex" "$firmware" 0x1000 16
"$build/tarvel-flash" info "$firmware" --write-image "$work/image.bin" >/dev/null

faults_of() {
    case $1 in
    realistic) echo "--drop-requests 0.01 --drop-answers 0.01 --duplicate 0.001 --corrupt 0.001" ;;
    harsh) echo "--drop-requests 0.1 --drop-answers 0.1 --duplicate 0.05 --corrupt 0.05 \
--delay 0.05 --delay-ms 600 --split 0.1 --noise 0.05" ;;
    *) return 1 ;;
    esac
}
case $profile_arg in
all) profiles="realistic harsh" ;;
realistic | harsh) profiles=$profile_arg ;;
*)
    echo "fault_matrix: unknown profile '$profile_arg' (realistic, harsh or all)" >&2
    exit 2
    ;;
esac

run_one() {
    local profile=$1 rounds=$2 seed=$3 dir=$work/$1-$2/run$3
    mkdir -p "$dir"
    # shellcheck disable=SC2046
    "$build/tarvel-sim" --port 0 --seed "$seed" $(faults_of "$profile") --dump "$dir/flash.bin" \
        --max-seconds 400 >"$dir/sim.out" 2>"$dir/sim.err" &
    local sim=$!
    for _ in $(seq 600); do grep -q listening "$dir/sim.out" 2>/dev/null && break; sleep 0.05; done
    local target
    target=$(sed -n 's/^tarvel-sim listening on //p' "$dir/sim.out")
    if [ -z "$target" ]; then # the machine, not the flasher: say so apart
        echo "$seed setup-failed 0 the simulator did not start within 30 s" >"$dir/outcome"
        kill "$sim" 2>/dev/null || true
        return
    fi
    local status=0
    timeout 360 "$build/tarvel-flash" --quiet --json --rounds "$rounds" --udp "$target" \
        flash "$firmware" >"$dir/flash.json" 2>"$dir/flash.err" || status=$?
    kill -INT "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    local result outcome used
    result=$(grep '"event":"result"' "$dir/flash.json" || true)
    used=$(sed -n 's/.*"rounds":\([0-9]*\).*/\1/p' <<<"$result")
    if [ "$status" -eq 0 ]; then
        if grep -q '"status":"ok"' <<<"$result" && cmp -s "$work/image.bin" "$dir/flash.bin"; then
            outcome=verified
        else
            outcome=BAD-false-success
        fi
    elif [ "$status" -eq 124 ]; then
        outcome=BAD-hang
    elif [ "$status" -ge 128 ]; then
        outcome=BAD-crash
    elif [ "$status" -eq 1 ] && grep -q '"status":"no-response"' <<<"$result"; then
        outcome=no-answer
    elif [ "$status" -eq 1 ] && grep -q '"status":"verification-failed"' <<<"$result"; then
        outcome=verify-failed
    else
        outcome=BAD-other-$status
    fi
    local why=""
    [[ $outcome == BAD* ]] && why=$(tail -n 1 "$dir/flash.err")
    echo "$seed $outcome ${used:-0} $why" >"$dir/outcome"
}
export -f run_one faults_of
export work build firmware

printf '%-10s %6s %5s %9s %9s %13s %10s %4s %6s\n' profile rounds runs verified no-answer \
    verify-failed avg-rounds bad secs
status=0
for profile in $profiles; do
    for rounds in ${ROUNDS:-1 3}; do
        start=$(date +%s)
        seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c "run_one $profile $rounds {}"
        end=$(date +%s)
        outcomes=$work/$profile-$rounds/outcomes
        cat "$work/$profile-$rounds"/run*/outcome >"$outcomes"
        count() { awk -v o="$1" '$2 == o' "$outcomes" | wc -l; }
        bad=$(awk '$2 ~ /^BAD/' "$outcomes" | wc -l)
        average=$(awk '$2 != "setup-failed" { n += $3; r++ } END { printf "%.2f", r ? n / r : 0 }' "$outcomes")
        setup=$(count setup-failed)
        [ "$setup" -eq 0 ] || echo "  $setup runs left out: the simulator did not start" >&2
        printf '%-10s %6s %5s %9s %9s %13s %10s %4s %6s\n' "$profile" "$rounds" "$((runs - setup))" \
            "$(count verified)" "$(count no-answer)" "$(count verify-failed)" "$average" "$bad" \
            "$((end - start))"
        if [ "$bad" -ne 0 ]; then
            awk '$2 ~ /^BAD/ { print "  " $0 }' "$outcomes" >&2
            status=1
        fi
    done
done
echo "firmware: 4 KiB (257 records, 24 program frames); a run is one tarvel-sim and one" \
    "tarvel-flash flash, seeds 1..$runs"
exit "$status"
