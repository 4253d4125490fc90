#!/usr/bin/env python3
"""What watching a station costs its boards: one station of SLOTS simulated slots flashes
ROUNDS boards per slot (all seated at once, taken out together, the next seated after the
station saw them go), once without --http and once with --http and its page open in headless
Chromium plus a /metrics reader ten times a second. Each board's own time (its result's
seconds, seating to verified) is averaged; the runs alternate (without, with, without, with)
so that the machine's drift falls on both. Prints both means and their ratio (with / without).
With --hostile, the clients of the second run are hostile instead: 500 connections held
without a byte, 20 live streams never read, and two threads sending garbage.

    bench/station_page.py [BUILD_DIR] [SLOTS] [ROUNDS] [--hostile]
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from station_page_clients import chromium, free_udp_ports, hostile_clients  # noqa: E402

hostile = "--hostile" in sys.argv[1:]
args = [a for a in sys.argv[1:] if a != "--hostile"]
build = args[0] if len(args) > 0 else "build"
slots = int(args[1]) if len(args) > 1 else 4
rounds = int(args[2]) if len(args) > 2 else 5
flash = os.path.join(build, "tarvel-flash")
sim = os.path.join(build, "tarvel-sim")


def browser(url):
    page = chromium()
    page.get(url)
    return page


def scrape(url, stop):
    while not stop.is_set():
        try:
            urllib.request.urlopen(url + "metrics", timeout=5).read()
        except OSError:
            pass
        stop.wait(0.1)


def run(firmware, watched):
    ports = free_udp_ports(slots)
    args = [flash, "station", firmware, "--json", "--boards", str(slots * rounds)]
    if watched:
        args += ["--http", "0"]
    for port in ports:
        args += ["--udp", f"127.0.0.1:{port}"]
    station = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    page, stop, readers = None, threading.Event(), []
    if watched:
        url = None
        for line in station.stderr:
            if "station page: " in line:
                url = line.split("station page: ")[1].split()[0]
                break
        if hostile:
            readers = hostile_clients(int(url.rsplit(":", 1)[1].strip("/")), stop)
        else:
            page = browser(url)
            readers = [threading.Thread(target=scrape, args=(url, stop), daemon=True)]
        for r in readers:
            r.start()
    threading.Thread(target=lambda: station.stderr.read(), daemon=True).start()
    seconds = []
    lines = iter(station.stdout)
    for _ in range(rounds):
        boards = [subprocess.Popen([sim, "--port", str(p), "--quiet"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL) for p in ports]
        removes = 0
        for line in lines:
            event = json.loads(line)
            if event.get("event") == "result":
                seconds.append(event["seconds"])
            if event.get("event") == "slot" and event.get("state") == "remove":
                removes += 1
                if removes == slots:
                    break
        for b in boards:
            b.send_signal(signal.SIGINT)
            b.wait()
        # Out long enough for every slot to see its board gone.
        time.sleep(2.6)
    station.wait(60)
    stop.set()
    for r in readers:
        r.join(10)
    if page:
        page.quit()
    return seconds


with tempfile.TemporaryDirectory() as work:
    firmware = os.path.join(work, "tarvel-app.hex")
    subprocess.run([os.path.join(build, "bench", "make_hex"), firmware, "262144"], check=True,
                   stdout=subprocess.DEVNULL)
    without, watched = [], []
    for k in range(4):
        (watched if k % 2 else without).extend(run(firmware, k % 2 == 1))
    a, b = statistics.mean(without), statistics.mean(watched)
    print(f"station page: {slots} slots, {len(without)} boards each way, 256 KiB firmware")
    print(f"  without --http:                       {a:.3f} s per board "
          f"(median {statistics.median(without):.3f})")
    what = "with --http and hostile clients:      " if hostile else \
        "with --http, a page and /metrics 10/s: "
    print(f"  {what}{b:.3f} s per board "
          f"(median {statistics.median(watched):.3f})")
    print(f"  ratio {b / a:.3f}" + ("" if hostile else " (goal <= 1.02)"))
