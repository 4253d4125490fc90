"""Simulated devices on loopback for the Python module's tests (tarvel-sim from TARVEL_SIM)."""

import os
import socket
import re
import subprocess

import pytest


class Sims:
    """tarvel-sim serving count devices on free loopback ports until stopped."""

    def __init__(self, count, *extra):
        self.process = subprocess.Popen(
            [os.environ["TARVEL_SIM"], "--port", "0", "--count", str(count), "--max-seconds",
             "300", *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.targets = []
        for _ in range(count):
            line = self.process.stdout.readline()
            match = re.search(r"listening on (127\.[0-9.]+:[0-9]+)", line)
            assert match, line
            self.targets.append("udp:" + match.group(1))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def sims():
    started = []

    def start(count=1, *extra):
        s = Sims(count, *extra)
        started.append(s)
        return s.targets

    yield start
    for s in started:
        s.stop()


def write_firmware(path, records, seed=1):
    """An Intel HEX file of records 16-byte data records from 0x9D000000."""
    value = seed
    lines = [":020000041D00DD"]
    for k in range(records):
        data = []
        for _ in range(16):
            value = (value * 1103515245 + 12345) & 0xFFFFFFFF
            data.append((value >> 16) & 0xFF)
        body = [16, (16 * k) >> 8 & 0xFF, (16 * k) & 0xFF, 0] + data
        body.append((-sum(body)) & 0xFF)
        lines.append(":" + "".join(f"{b:02X}" for b in body))
    lines.append(":00000001FF")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture
def firmware_file(tmp_path):
    return write_firmware(tmp_path / "app.hex", 300)


@pytest.fixture
def silent_target():
    """A loopback UDP port of this test's own where nobody answers (port 9 is shared with the
    other suites, whose runs may hold its host lock at the same time)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    yield "udp:127.0.0.1:%d" % sock.getsockname()[1]
    sock.close()
