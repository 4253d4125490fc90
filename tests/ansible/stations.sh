#!/usr/bin/env bash
# The stations' playbook against two stations on this machine (ansible_connection=local), each
# with simulated devices of its own, and one station that cannot be reached. First run: one
# device of station-b is silent; the report must hold one result per device with its station
# and status, the unreachable station named, and the play must fail. Second run: all devices
# answer and the play passes. Every datagram goes to loopback.
#   tests/ansible/stations.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
"$build/tarvel-sim" --port 0 --count 3 --max-seconds 300 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do
    [ "$(grep -c listening "$work/sim.out" 2>/dev/null)" = 3 ] && break
    sleep 0.05
done
mapfile -t devices < <(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
[ "${#devices[@]}" = 3 ] || { cat "$work/sim.err" >&2; exit 1; }

inventory() { # inventory SILENT_OR_ANSWERING_TARGET_OF_STATION_B
    cat <<YAML
all:
  vars:
    ansible_python_interpreter: /usr/bin/python3
    tarvel_flash_bin: $build/tarvel-flash
    tarvel_rounds: 1
  children:
    stations:
      hosts:
        station-a:
          ansible_connection: local
          tarvel_targets: ["--udp ${devices[0]}", "--udp ${devices[1]}"]
        station-b:
          ansible_connection: local
          tarvel_targets: ["--udp ${devices[2]}", "--udp $1"]
YAML
}

failures=0
check() {
    if eval "$2"; then echo "stations: ok   $1"; else
        echo "stations: FAIL $1" >&2
        failures=$((failures + 1))
    fi
}
play() { # play INVENTORY REPORT: the play's exit status
    local status=0
    ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_LOCALHOST_WARNING=False \
        ANSIBLE_INVENTORY_UNPARSED_WARNING=False \
        ansible-playbook -i "$1" contrib/ansible/flash.yml -e "tarvel_firmware=$PWD/examples/blinky.hex" \
        -e "tarvel_report=$2" >"$work/play.log" 2>&1 || status=$?
    echo "$status"
}
count() { grep -c "$1" "$2" || true; }

# First run: station-b's second device is silent (nothing listens on port 9), and station-c
# is a host on loopback whose SSH port nobody serves.
inventory 127.0.0.1:9 >"$work/first.yml"
cat >>"$work/first.yml" <<YAML
        station-c:
          ansible_host: 127.0.0.1
          ansible_port: 1
          ansible_connection: ssh
          tarvel_targets: ["--udp 127.0.0.1:9"]
YAML
status=$(play "$work/first.yml" "$work/first.jsonl")
check "the play fails (exit $status)" '[ "$status" != 0 ]'
check "station-b fails because of its silent device" 'grep -q "^station-b .*failed=1" "$work/play.log"'
check "one result per device: $(count '"event":"result"' "$work/first.jsonl")" \
    '[ "$(count "\"event\":\"result\"" "$work/first.jsonl")" = 4 ]'
check "station-a: two verified" \
    '[ "$(grep "\"event\":\"result\"" "$work/first.jsonl" | grep "\"station\":\"station-a\"" | grep -c "\"status\":\"ok\"")" = 2 ]'
check "station-b: one verified, the silent one no-response" \
    '[ "$(grep "\"station\":\"station-b\"" "$work/first.jsonl" | grep -c "\"status\":\"ok\"")" = 1 ] &&
     grep "\"station\":\"station-b\"" "$work/first.jsonl" | grep "127.0.0.1:9" | grep -q "\"status\":\"no-response\""'
check "a summary per station reached" '[ "$(count "\"event\":\"summary\"" "$work/first.jsonl")" = 2 ]'
check "station-c named unreachable" \
    'grep -qx "{\"event\":\"station\",\"station\":\"station-c\",\"status\":\"unreachable\"}" "$work/first.jsonl"'
check "nothing else in the report" \
    '[ "$(grep -vc "\"event\":\"\\(result\\|summary\\|station\\)\"" "$work/first.jsonl")" = 0 ]'
check "the lines are tarvel-flash's own, the station added" \
    'grep "\"station\":\"station-a\"" "$work/first.jsonl" | grep -q "\"crc\":4050,.*\"log\":\\[\"Please reset device and invoke bootloader\""'
if [ "$failures" != 0 ]; then cat "$work/play.log" "$work/first.jsonl" >&2; fi

# Second run: every device answers.
inventory "${devices[0]}" >"$work/second.yml"
sed -i "s/\"--udp ${devices[2]}\", \"--udp ${devices[0]}\"/\"--udp ${devices[2]}\"/" "$work/second.yml"
status=$(play "$work/second.yml" "$work/second.jsonl")
check "all answering: the play passes, three results ok" \
    '[ "$status" = 0 ] && [ "$(count "\"status\":\"ok\"" "$work/second.jsonl")" = 3 ]'
if [ "$failures" != 0 ]; then cat "$work/play.log" "$work/second.jsonl" >&2; exit 1; fi
