#!/usr/bin/env python3
"""The README's picture of the station's page: a station of three simulated slots on loopback,
one board passed, one failed and one being programmed, as headless Chromium shows the page.

    tools/station_screenshot.py BUILD_DIR OUT.png
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from station_page_clients import chromium, free_udp_ports

build, out = sys.argv[1], sys.argv[2]
flash, sim = os.path.join(build, "tarvel-flash"), os.path.join(build, "tarvel-sim")


def until(check, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.02)
    raise SystemExit("station_screenshot: the page did not get there")


with tempfile.TemporaryDirectory() as work:
    firmware = os.path.join(work, "tarvel-app.hex")
    subprocess.run([os.path.join(build, "bench", "make_hex"), firmware, "1048576"], check=True,
                   stdout=subprocess.DEVNULL)
    ports = free_udp_ports(3)
    station = subprocess.Popen(
        [flash, "station", firmware, "--http", "0", "--station-id", "Line 3", "--serial-number",
         "0x9D1F0000", "--serial-number-file", os.path.join(work, "serial.txt"),
         "--serial-number-start", "24001", "--quiet"]
        + [w for p in ports for w in ("--udp", f"127.0.0.1:{p}")],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    url = None
    for line in station.stderr:
        if "station page: " in line:
            url = line.split("station page: ")[1].split()[0]
            break
    boards = []

    def seat(port, *extra):
        boards.append(subprocess.Popen([sim, "--port", str(port), "--quiet", *extra],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    page = chromium("--window-size=1280,760", "--hide-scrollbars")
    try:
        page.get(url)
        state = "return [...document.querySelectorAll('.tile .state')].map(e => e.textContent)"
        until(lambda: len(page.execute_script(state)) == 3)
        seat(ports[0])
        seat(ports[1], "--lose-records-after", "200")
        until(lambda: page.execute_script(state)[:2] == ["PASS", "FAIL"])
        seat(ports[2])
        until(lambda: 40 <= page.execute_script(
            "return document.querySelectorAll('.tile progress')[2].value") < 70)
        page.save_screenshot(out)
    finally:
        page.quit()
        station.send_signal(signal.SIGINT)
        station.wait(30)
        for board in boards:
            board.send_signal(signal.SIGINT)
            board.wait()
print(f"station_screenshot: {out}")
