#!/usr/bin/env python3
"""A production line's pace: BOARDS boards seated one after another in one slot, flashed by one
tarvel-flash station, against the same boards flashed by BOARDS separate tarvel-flash flash runs
started at once when each board is seated (a script, faster than a hand at a keyboard).

Each board is a new tarvel-sim on the slot's loopback port: seating starts it, taking the board
out stops it. Both sides take the same operator's time between boards: SWAP seconds from taking
one out to seating the next (the station needs a board gone for 2 s before it looks for the
next, so SWAP is above that). The wall times run from the first board seated to the last
board's result. Prints both, their ratio (station / runs) and the station's mean time from
seating a board to its result against a run's.

    bench/station.py [BUILD_DIR] [BOARDS] [SWAP]
    bench/station.py [BUILD_DIR] [BOARDS] [SWAP] --results

With --results, the same station run twice instead: without --results and with --results FILE
(each board's line appended and flushed to the disk before its result is told), and their
ratio.

    bench/station.py [BUILD_DIR] --held [SECONDS]

With --held, a station of two slots and --results, twice: undisturbed, and with another process
holding the results file's lock for SECONDS (default 8) from the start, so that the first
slot's record waits for it while the second slot's board (its erase held 3 s) is flashed. The
second slot's board time (its result's seconds) in both, and their ratio (goal: 1.05 or less):
one slot never waits for another slot's record.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

compare_results = "--results" in sys.argv[1:]
held = "--held" in sys.argv[1:]
args = [a for a in sys.argv[1:] if a not in ("--results", "--held")]
build = args[0] if len(args) > 0 else "build"
boards = int(args[1]) if len(args) > 1 else 20
swap = float(args[2]) if len(args) > 2 else 3.0
flash = os.path.join(build, "tarvel-flash")
sim = os.path.join(build, "tarvel-sim")
firmware = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "blinky.hex")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seat(port, *extra):
    board = subprocess.Popen([sim, "--bind", "127.0.0.1", "--port", str(port), "--max-seconds",
                              "600", *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    if "listening" not in board.stdout.readline():
        raise SystemExit("station: the simulator did not start")
    return board


def take_out(board):
    board.send_signal(signal.SIGINT)
    board.wait()


def by_runs(port):
    latencies = []
    start = time.monotonic()
    for k in range(boards):
        if k:
            time.sleep(swap)
        board = seat(port)
        seated = time.monotonic()
        subprocess.run([flash, "flash", firmware, "--udp", f"127.0.0.1:{port}", "--quiet"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        latencies.append(time.monotonic() - seated)
        take_out(board)
    return time.monotonic() - start, latencies


def by_station(port, extra=()):
    station = subprocess.Popen([flash, "station", firmware, "--udp", f"127.0.0.1:{port}", "--json",
                                "--boards", str(boards), *extra], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    latencies = []
    board = seat(port)
    start = seated = time.monotonic()
    for line in station.stdout:
        event = json.loads(line)
        if event.get("event") != "result":
            continue
        if event["status"] != "ok":
            raise SystemExit(f"station: a board failed: {event}")
        latencies.append(time.monotonic() - seated)
        take_out(board)
        if len(latencies) == boards:
            break
        time.sleep(swap)
        board = seat(port)
        seated = time.monotonic()
    wall = time.monotonic() - start
    station.wait()
    return wall, latencies


def second_slot_seconds(hold):
    """Two slots, --results: the second slot's board seconds; hold: the file's lock held this
    long by another process from the start."""
    import fcntl
    fast, slow = free_port(), free_port()
    with tempfile.TemporaryDirectory() as folder:
        results = os.path.join(folder, "results.jsonl")
        with open(results, "a") as locker:
            if hold:
                fcntl.flock(locker, fcntl.LOCK_EX)
            first = seat(fast)
            second = seat(slow, "--erase-delay", "3000")
            station = subprocess.Popen([flash, "station", firmware, "--json", "--boards", "2",
                                        "--results", results, "--udp", f"127.0.0.1:{fast}",
                                        "--udp", f"127.0.0.1:{slow}"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
            seconds = None
            unlock = threading.Timer(hold, fcntl.flock, (locker, fcntl.LOCK_UN))
            unlock.start()
            for line in station.stdout:
                event = json.loads(line)
                if event.get("event") != "result":
                    continue
                if event["status"] != "ok":
                    raise SystemExit(f"station: a board failed: {event}")
                if event["slot"] == f"udp:127.0.0.1:{slow}":
                    seconds = event["seconds"]
            station.wait()
            unlock.join()
            take_out(first)
            take_out(second)
    if seconds is None:
        raise SystemExit("station: the second slot's board was not told")
    return seconds


mean = lambda values: sum(values) / len(values)
if held:
    hold = float(args[1]) if len(args) > 1 else 8.0
    alone = second_slot_seconds(0)
    waited = second_slot_seconds(hold)
    print(f"two slots, --results; the results file's lock held {hold:.0f} s by another process")
    print(f"{'':>34} {'board_s':>8}")
    print(f"{'second slot, undisturbed':>34} {alone:8.3f}")
    print(f"{'second slot, first record held up':>34} {waited:8.3f}")
    print(f"ratio (held up / undisturbed): {waited / alone:.3f} (goal <= 1.05)")
    sys.exit(0)
if compare_results:
    plain_wall, plain_latency = by_station(free_port())
    with tempfile.TemporaryDirectory() as folder:
        results = os.path.join(folder, "results.jsonl")
        kept_wall, kept_latency = by_station(free_port(), ("--results", results))
        with open(results) as kept:
            lines = sum(1 for _ in kept)
    if lines != boards + 1:
        raise SystemExit(f"station: {lines} lines kept for {boards} boards")
    print(f"{boards} boards in one station slot, {swap:.1f} s between boards")
    print(f"{'':>22} {'wall_s':>8} {'seated_to_result_ms':>20}")
    print(f"{'without --results':>22} {plain_wall:8.2f} {mean(plain_latency) * 1000:20.1f}")
    print(f"{'with --results':>22} {kept_wall:8.2f} {mean(kept_latency) * 1000:20.1f}")
    print(f"ratio (with / without): wall {kept_wall / plain_wall:.3f}, "
          f"seated to result {mean(kept_latency) / mean(plain_latency):.3f}")
    sys.exit(0)

runs_wall, runs_latency = by_runs(free_port())
station_wall, station_latency = by_station(free_port())
print(f"{boards} boards, {swap:.1f} s between taking one out and seating the next")
print(f"{'':>22} {'wall_s':>8} {'seated_to_result_ms':>20}")
print(f"{'separate flash runs':>22} {runs_wall:8.2f} {mean(runs_latency) * 1000:20.0f}")
print(f"{'one station':>22} {station_wall:8.2f} {mean(station_latency) * 1000:20.0f}")
print(f"ratio (station / runs): {station_wall / runs_wall:.3f}")
