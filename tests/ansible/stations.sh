#!/usr/bin/env bash
# The stations' playbook against stations on this machine (ansible_connection=local), each with
# simulated devices of its own, and stations that cannot be reached. Each run must leave a true
# report (JSON Lines, one compact object a line, written whatever fails) and the right exit:
# a silent device, an unreachable station, relative paths from another folder, a missing and a
# damaged firmware, --limit, --tags, --check, a station without tarvel-flash, one whose
# tarvel-flash is too old for --json, one whose run is killed, polls of a detached run killed
# mid-flash, and one board named by two stations. Every datagram goes to loopback.
#   tests/ansible/stations.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../.."
root=$PWD
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
"$build/tarvel-sim" --port 0 --count 3 --max-seconds 600 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
"$build/tarvel-sim" --port 0 --erase-delay 8000 --max-seconds 600 >"$work/slow.out" 2>"$work/slow.err" &
pids+=($!)
for _ in $(seq 100); do
    [ "$(grep -c listening "$work/sim.out" 2>/dev/null)" = 3 ] && grep -q listening "$work/slow.out" && break
    sleep 0.05
done
mapfile -t devices < <(sed -n 's/^tarvel-sim listening on //p' "$work/sim.out")
slow=$(sed -n 's/^tarvel-sim listening on //p' "$work/slow.out")
[ "${#devices[@]}" = 3 ] && [ -n "$slow" ] || { cat "$work/sim.err" >&2; exit 1; }

# A tarvel-flash from before --json, and one whose run is killed by the system.
cat >"$work/old-tarvel-flash" <<'SH'
#!/bin/sh
case " $* " in *" --json "*) echo "tarvel-flash: unknown option '--json'" >&2; exit 2 ;; esac
echo "tarvel-flash 0.9"
SH
cat >"$work/killed-tarvel-flash" <<SH
#!/bin/sh
[ "\$1" = flash ] && kill -9 \$\$
exec "$build/tarvel-flash" "\$@"
SH
chmod +x "$work/old-tarvel-flash" "$work/killed-tarvel-flash"

station() { # station NAME TARGET...: a local station's inventory lines
    local name=$1 targets="" t
    shift
    for t in "$@"; do targets+="${targets:+, }\"--udp $t\""; done
    printf '        %s:\n          ansible_connection: local\n          tarvel_targets: [%s]\n' \
        "$name" "$targets"
    printf '          tarvel_results: %s\n' "$work/$name.results.jsonl"
}
inventory() { # inventory STATION_LINES...
    cat <<YAML
all:
  vars:
    ansible_python_interpreter: /usr/bin/python3
    tarvel_flash_bin: $build/tarvel-flash
    tarvel_flash_controller_bin: $build/tarvel-flash
    tarvel_rounds: 1
    tarvel_poll: 1
    tarvel_reconnect: 5
    tarvel_history: $work/history.jsonl
  children:
    stations:
      hosts:
YAML
    local s
    for s in "$@"; do printf '%s\n' "$s"; done
}
unreachable() { # unreachable NAME PORT: a station on loopback whose SSH port nobody serves
    printf '        %s:\n          ansible_host: 127.0.0.1\n          ansible_port: 1\n' "$1"
    printf '          ansible_connection: ssh\n          tarvel_targets: ["--udp 127.0.0.1:%s"]\n' "$2"
}

failures=0
check() {
    if eval "$2"; then echo "stations: ok   $1"; else
        echo "stations: FAIL $1" >&2
        failures=$((failures + 1))
    fi
}
# play INVENTORY REPORT [ARGS...]: runs the play from the project root; prints its exit status.
play() {
    local inventory=$1 report=$2 status=0
    shift 2
    ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_LOCALHOST_WARNING=False \
        ANSIBLE_INVENTORY_UNPARSED_WARNING=False ANSIBLE_SSH_ARGS="-o ConnectTimeout=5" \
        ansible-playbook -i "$inventory" contrib/ansible/flash.yml \
        -e "tarvel_firmware=examples/blinky.hex" -e "tarvel_report=$report" "$@" \
        >"$work/last.log" 2>&1 || status=$?
    cat "$work/last.log" >>"$work/play.log"
    echo "$status"
}
count() { grep -c "$1" "$2" || true; }
lines() { wc -l <"$1"; }
# A report is JSON Lines: every line one compact object, and the file ends in a newline.
well_formed() {
    [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] &&
        /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    assert isinstance(o, dict) and json.dumps(o, separators=(",", ":"), ensure_ascii=False) + "\n" == line' "$1"
}
station_line() { # station_line REPORT STATION STATUS
    grep "\"event\":\"station\"" "$1" | grep "\"station\":\"$2\"" | grep -q "\"status\":\"$3\""
}
results_of() { grep "\"event\":\"result\"" "$1" | grep -c "\"station\":\"$2\"" || true; }
report_done() { if [ "$failures" != 0 ]; then tail -60 "$work/play.log" >&2; exit 1; fi; }

# 1. station-b's second device is silent (nothing listens on port 9), station-c cannot be
#    reached; relative paths for the firmware and the report, from the project root.
inventory "$(station station-a "${devices[0]}" "${devices[1]}")" \
    "$(station station-b "${devices[2]}" 127.0.0.1:9)" "$(unreachable station-c 19)" >"$work/first.yml"
rm -f first.jsonl
status=$(play "$work/first.yml" first.jsonl)
mv first.jsonl "$work/first.jsonl" 2>/dev/null || true
check "silent device and unreachable station: the play fails (exit $status)" '[ "$status" != 0 ]'
check "a relative report path is written in the folder the play runs in" '[ -s "$work/first.jsonl" ]'
check "the report is JSON Lines" 'well_formed "$work/first.jsonl"'
check "station-b fails because of its silent device" 'grep -q "^station-b .*failed=1" "$work/last.log"'
check "one result per device: $(count '"event":"result"' "$work/first.jsonl")" \
    '[ "$(count "\"event\":\"result\"" "$work/first.jsonl")" = 4 ]'
check "station-a: two verified" \
    '[ "$(grep "\"event\":\"result\"" "$work/first.jsonl" | grep "\"station\":\"station-a\"" | grep -c "\"status\":\"ok\"")" = 2 ]'
check "station-b: one verified, the silent one no-response" \
    '[ "$(grep "\"station\":\"station-b\"" "$work/first.jsonl" | grep -c "\"status\":\"ok\"")" = 1 ] &&
     grep "\"station\":\"station-b\"" "$work/first.jsonl" | grep "127.0.0.1:9" | grep -q "\"status\":\"no-response\""'
check "a summary per station reached" '[ "$(count "\"event\":\"summary\"" "$work/first.jsonl")" = 2 ]'
check "station-c named unreachable" 'station_line "$work/first.jsonl" station-c unreachable'
check "nothing else in the report" \
    '[ "$(grep -vc "\"event\":\"\\(warning\\|result\\|summary\\|station\\)\"" "$work/first.jsonl")" = 0 ]'
check "the lines are tarvel-flash's own, the station added" \
    'grep "\"station\":\"station-a\"" "$work/first.jsonl" | grep -q "\"crc\":4050,.*\"log\":\\[\"Please reset device and invoke bootloader\""'
report_done "$work/first.jsonl"

# 2. Every device answers: the play passes and the stations are "changed".
inventory "$(station station-a "${devices[0]}" "${devices[1]}")" "$(station station-b "${devices[2]}")" \
    >"$work/good.yml"
status=$(play "$work/good.yml" "$work/good.jsonl")
check "all answering: the play passes, three results ok" \
    '[ "$status" = 0 ] && [ "$(count "\"status\":\"ok\"" "$work/good.jsonl")" = 3 ]'
check "boards flashed: both stations changed" \
    '[ "$(grep -c "^station-[ab] .*changed=1 " "$work/last.log")" = 2 ]'
# Each station kept its boards in its own results file, across both plays; the play brought them
# home merged, and history finds every board of both reports there, named by its station.
"$build/tarvel-flash" history "$work/history.jsonl" --json >"$work/history.out" 2>"$work/history.err" || true
check "the merged history holds every board of both plays: $(lines "$work/history.out") boards" \
    '/usr/bin/python3 -c "import json, sys
def boards(path, key):
    return {(e[\"run\"], e[\"target\"], e[key]) for e in map(json.loads, open(path))
            if e.get(\"event\") == \"result\" and key in e}
reported = boards(sys.argv[1], \"station\") | boards(sys.argv[2], \"station\")
kept = boards(sys.argv[3], \"station_id\")
assert reported == kept and len(kept) == 7, (reported, kept)" "$work/first.jsonl" "$work/good.jsonl" "$work/history.out"'
check "each station's own file is kept on the station" \
    '[ -s "$work/station-a.results.jsonl" ] && [ -s "$work/station-b.results.jsonl" ] && [ -s "$work/history.jsonl.d/station-a.jsonl" ]'

# 3. From another folder: relative paths start there; the report replaces the last one.
mkdir "$work/elsewhere"
{ echo "; Tarvel blinky, built by hand"; cat examples/blinky.hex; } >"$work/elsewhere/app.hex"
echo '{"stale":true}' >"$work/elsewhere/report.jsonl"
status=0
(cd "$work/elsewhere" && ANSIBLE_NOCOLOR=1 ANSIBLE_LOCALHOST_WARNING=False ansible-playbook \
    -i "$work/good.yml" "$root/contrib/ansible/flash.yml" -e tarvel_firmware=app.hex \
    -e tarvel_report=report.jsonl >>"$work/play.log" 2>&1) || status=$?
check "relative paths from another folder: flashed, the old report replaced" \
    '[ "$status" = 0 ] && [ "$(count "\"status\":\"ok\"" "$work/elsewhere/report.jsonl")" = 3 ] &&
     ! grep -q stale "$work/elsewhere/report.jsonl"'
check "the file's warning reaches the report, once per station" \
    '[ "$(grep "\"event\":\"warning\"" "$work/elsewhere/report.jsonl" | grep -c "not a record was skipped")" = 2 ]'

# 4. A missing firmware, and a damaged one: refused before any station is touched.
datagrams_before=$(grep -c . "$work/sim.out" || true)
status=$(play "$work/good.yml" "$work/missing.jsonl" -e tarvel_firmware=no-such.hex)
check "a missing firmware: the play fails, each station refused, nothing flashed" \
    '[ "$status" != 0 ] && [ "$(count "\"event\":\"result\"" "$work/missing.jsonl")" = 0 ] &&
     station_line "$work/missing.jsonl" station-a refused && station_line "$work/missing.jsonl" station-b refused &&
     grep -q "no-such.hex is not a file" "$work/missing.jsonl"'
sed '5s/^:10/:1F/' examples/blinky.hex >"$work/damaged.hex"
status=$(play "$work/good.yml" "$work/damaged.jsonl" -e "tarvel_firmware=$work/damaged.hex")
check "a damaged firmware: refused on the controller with its line, nothing flashed" \
    '[ "$status" != 0 ] && [ "$(lines "$work/damaged.jsonl")" = 2 ] &&
     grep -q "damaged.hex:5: " "$work/damaged.jsonl" && well_formed "$work/damaged.jsonl"'

# 5. Every station unreachable: the report still names each.
inventory "$(unreachable station-x 21)" "$(unreachable station-y 22)" >"$work/none.yml"
status=$(play "$work/none.yml" "$work/none.jsonl")
check "every station unreachable: the play fails, the report names both" \
    '[ "$status" != 0 ] && [ "$(lines "$work/none.jsonl")" = 2 ] &&
     station_line "$work/none.jsonl" station-x unreachable && station_line "$work/none.jsonl" station-y unreachable'

# One station alone, unreachable: a report of one line is still one compact JSON line.
inventory "$(unreachable station-z 23)" >"$work/alone.yml"
status=$(play "$work/alone.yml" "$work/alone.jsonl")
check "one station alone, unreachable: the play fails, its one line compact JSON" \
    '[ "$status" != 0 ] && [ "$(lines "$work/alone.jsonl")" = 1 ] &&
     station_line "$work/alone.jsonl" station-z unreachable && well_formed "$work/alone.jsonl"'

# 6. --limit, --tags and --check.
status=$(play "$work/good.yml" "$work/limit.jsonl" --limit station-b)
check "--limit: the station's lines alone (the file's warning, its result, its summary)" \
    '[ "$status" = 0 ] && [ "$(lines "$work/limit.jsonl")" = 3 ] && ! grep -q station-a "$work/limit.jsonl" &&
     well_formed "$work/limit.jsonl"'
status=$(play "$work/good.yml" "$work/tags.jsonl" --tags nothing-of-ours)
check "--tags that leave out the flash: each station named as skipped" \
    '[ "$status" = 0 ] && station_line "$work/tags.jsonl" station-a skipped && station_line "$work/tags.jsonl" station-b skipped'
status=$(play "$work/good.yml" "$work/check.jsonl" --check)
check "--check: nothing flashed, nothing failed, what would be flashed told" \
    '[ "$status" = 0 ] && [ "$(count "\"event\":\"result\"" "$work/check.jsonl")" = 0 ] &&
     station_line "$work/check.jsonl" station-a check &&
     grep "\"station\":\"station-a\"" "$work/check.jsonl" | grep -q "udp:${devices[0]}" &&
     grep -q "would flash udp:${devices[2]}" "$work/play.log"'

# 7. Stations without a usable tarvel-flash, and a run that is killed.
inventory "$(station station-a "${devices[0]}")" \
    "$(station station-old "${devices[1]}")
          tarvel_flash_bin: $work/old-tarvel-flash" \
    "$(station station-none "${devices[2]}")
          tarvel_flash_bin: $work/no-such-tarvel-flash" \
    "$(station station-killed "$slow")
          tarvel_flash_bin: $work/killed-tarvel-flash" >"$work/broken.yml"
status=$(play "$work/broken.yml" "$work/broken.jsonl")
check "broken stations: the play fails, the good one is flashed" \
    '[ "$status" != 0 ] && [ "$(results_of "$work/broken.jsonl" station-a)" = 1 ]'
check "a tarvel-flash too old for --json is named" 'station_line "$work/broken.jsonl" station-old too-old'
check "a station without tarvel-flash is named" 'station_line "$work/broken.jsonl" station-none no-tarvel-flash'
check "a killed run is named" 'station_line "$work/broken.jsonl" station-killed killed'
check "each of the three fails" \
    '[ "$(grep -c "^station-\\(old\\|none\\|killed\\) .*failed=1" "$work/last.log")" = 3 ]'

# 8. A detached run outlives its connection: while the station's flash waits on a slow erase,
#    every poll of its results is killed (as a dropped SSH session kills what runs in it); the
#    flash runs on in a session of its own and the report has its result.
inventory "$(station station-a "$slow")" >"$work/drop.yml"
(play "$work/drop.yml" "$work/drop.jsonl" >"$work/drop.status") &
play_pid=$!
flash_pid=""
for _ in $(seq 200); do
    flash_pid=$(pgrep -f "tarvel-flash flash .*--json" | head -1 || true)
    [ -n "$flash_pid" ] && break
    sleep 0.05
done
detached=no
[ -n "$flash_pid" ] && [ "$(ps -o sid= -p "$flash_pid" | tr -d ' ')" != "$(ps -o sid= -p $$ | tr -d ' ')" ] &&
    detached=yes
# The polls begin once Ansible has moved on to them, which takes longer on a busy machine: the
# first two are killed, whenever they come (the first while the erase still holds the flash);
# the role tries four times.
killed=0
mid_flash=no
end=$((SECONDS + 60))
while [ "$killed" -lt 2 ] && [ $SECONDS -lt $end ] && kill -0 "$play_pid" 2>/dev/null; do
    if pkill -KILL -f AnsiballZ_async_status; then
        [ "$killed" = 0 ] && [ -n "$flash_pid" ] && kill -0 "$flash_pid" 2>/dev/null && mid_flash=yes
        killed=$((killed + 1))
    fi
    sleep 0.05
done
wait "$play_pid" || true
status=$(cat "$work/drop.status")
check "the flash runs in a session of its own" '[ "$detached" = yes ]'
check "polls killed mid-flash ($killed, the first mid-flash: $mid_flash): the result is collected, the play passes" \
    '[ "$killed" -gt 0 ] && [ "$mid_flash" = yes ] && [ "$status" = 0 ] && [ "$(results_of "$work/drop.jsonl" station-a)" = 1 ] &&
     grep -q "\"status\":\"ok\"" "$work/drop.jsonl"'

# 9. One board named by two stations on one machine: refused before any flash, naming both.
inventory "$(station station-a "${devices[0]}")" "$(station station-b "${devices[0]}")" >"$work/twice.yml"
status=$(play "$work/twice.yml" "$work/twice.jsonl")
check "one board on two stations: refused, naming both, nothing flashed" \
    '[ "$status" != 0 ] && [ "$(count "\"event\":\"result\"" "$work/twice.jsonl")" = 0 ] &&
     grep -q "udp:${devices[0]} (station-a and station-b)" "$work/twice.jsonl"'
report_done "$work"/*.jsonl
