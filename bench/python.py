#!/usr/bin/env python3
"""The Python module and its pytest plugin flashing many boards, against one board, on the same
simulator in one run (a benchmark: it reports, it asserts nothing):

- the pytest plugin flashing 1, 4 and 16 boards of 256 KiB before a test (goal: 4 and 16 boards
  <= 1.3 x one board), with tarvel-flash flashing the 4 at once for reference;
- 32 boards from 32 Python threads in one process against one board (goal <= 1.3 x).

    bench/python.py [BUILD_DIR]
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
os.environ["TARVEL_LIBRARY"] = str(build / "libtarvel.so.1")
sys.path.insert(0, str(root / "python"))
import tarvel  # noqa: E402


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    work = Path(tempfile.mkdtemp())
    firmware = work / "firmware-256k.hex"
    subprocess.run([str(build / "bench" / "make_hex"), str(firmware), "0x40000", "16"],
                   check=True)
    sim = subprocess.Popen([str(build / "tarvel-sim"), "--port", "0", "--count", "32",
                            "--max-seconds", "900"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        targets = []
        for _ in range(32):
            match = re.search(r"listening on (127\.[0-9.]+:[0-9]+)", sim.stdout.readline())
            targets.append("udp:" + match.group(1))

        env = dict(os.environ, PYTHONPATH=str(root / "python"), PYTHONDONTWRITEBYTECODE="1")

        def plugin(boards):
            args = [sys.executable, "-m", "pytest", "-q", "-p", "tarvel.pytest_plugin",
                    "-p", "no:cacheprovider", str(root / "tests" / "python" / "project"),
                    "-k", "all_every", "--tarvel-firmware", str(firmware)]
            for target in boards:
                args += ["--tarvel-target", target]
            began = time.monotonic()
            done = subprocess.run(args, env=env, cwd=work, capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit("python: the plugin failed:\n" + done.stdout + done.stderr)
            return time.monotonic() - began

        def flash_cli(boards):
            args = [str(build / "tarvel-flash"), "flash", str(firmware), "--rounds", "1",
                    "--quiet"]
            for target in boards:
                args += ["--udp", target[len("udp:"):]]
            began = time.monotonic()
            subprocess.run(args, check=True, capture_output=True)
            return time.monotonic() - began

        runs = 3
        one = median([plugin(targets[:1]) for _ in range(runs)])
        four = median([plugin(targets[:4]) for _ in range(runs)])
        sixteen = median([plugin(targets[:16]) for _ in range(runs)])
        cli_four = median([flash_cli(targets[:4]) for _ in range(runs)])
        print(f"pytest plugin, 256 KiB, median of {runs}: one board {one:.3f} s, 4 boards "
              f"{four:.3f} s ({four / one:.2f} x), 16 boards {sixteen:.3f} s "
              f"({sixteen / one:.2f} x) (goal <= 1.3 x); tarvel-flash with the 4 at once "
              f"{cli_four:.3f} s")

        with tarvel.Firmware(firmware) as fw:
            def flash(target, failures):
                try:
                    with tarvel.open(target) as device:
                        device.flash(fw, rounds=1)
                except tarvel.Error as e:
                    failures.append(f"{target}: {e}")

            def threads(boards):
                failures = []
                workers = [threading.Thread(target=flash, args=(t, failures)) for t in boards]
                began = time.monotonic()
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()
                if failures:
                    raise SystemExit("python: " + "; ".join(failures))
                return time.monotonic() - began

            single = median([threads(targets[:1]) for _ in range(runs)])
            many = median([threads(targets) for _ in range(runs)])
        print(f"32 boards from 32 Python threads, median of {runs}: {many:.3f} s against one "
              f"board {single:.3f} s: {many / single:.2f} x (goal <= 1.3)")
    finally:
        sim.terminate()
        sim.wait(timeout=10)


main()
