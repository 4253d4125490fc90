"""pytest plugin: flash the boards a test session names before the tests that need them.

    pytest --tarvel-firmware app.hex --tarvel-target udp:127.0.0.1:6234 \\
           --tarvel-target serial:/dev/ttyUSB0

A test that takes the session fixture ``tarvel_flashed`` runs after every target was flashed
once (erase, program, verify), and gets the results; when a flash fails, each such test fails
with the reason. Loaded through its ``pytest11`` entry point, or with ``-p tarvel.pytest_plugin``.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Dict, List, Optional

import pytest

import tarvel


@dataclass
class FlashResult:
    """One target's flash: ok, or the reason it failed."""

    target: str
    ok: bool
    seconds: float
    error: Optional[str] = None
    crc: Optional[int] = None


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tarvel", "flashing Tarvel boards before the tests")
    group.addoption("--tarvel-firmware", metavar="FILE", default=None,
                    help="the Intel HEX file to flash before the tests that use tarvel_flashed")
    group.addoption("--tarvel-target", metavar="TARGET", action="append", default=[],
                    help="a board to flash (udp:ADDR[:PORT], serial:PORT[@BAUD], "
                         "usb:VID:PID[:SERIAL], /dev/hidrawN); repeatable")


def _flash_all(firmware_path: str, targets: List[str]) -> Dict[str, FlashResult]:
    results: Dict[str, FlashResult] = {}
    firmware = tarvel.Firmware(firmware_path)
    try:
        for target in targets:
            began = time.monotonic()
            try:
                with tarvel.open(target) as device:
                    device.flash(firmware)
                results[target] = FlashResult(target, True, time.monotonic() - began,
                                              crc=firmware.crc)
            except tarvel.Error as e:
                results[target] = FlashResult(target, False, time.monotonic() - began, str(e))
    finally:
        firmware.close()
    return results


@pytest.fixture(scope="session")
def tarvel_flashed(request: pytest.FixtureRequest) -> Dict[str, FlashResult]:
    """Flashes every --tarvel-target with --tarvel-firmware once; the results by target."""
    config = request.config
    firmware = config.getoption("--tarvel-firmware")
    targets = config.getoption("--tarvel-target")
    if not firmware or not targets:
        pytest.fail("tarvel_flashed needs --tarvel-firmware FILE and at least one "
                    "--tarvel-target TARGET", pytrace=False)
    try:
        results = _flash_all(firmware, targets)
    except tarvel.Error as e:
        pytest.fail(f"tarvel: {firmware}: {e}", pytrace=False)
    failed = [r for r in results.values() if not r.ok]
    if failed:
        pytest.fail("tarvel: " + "; ".join(f"{r.target}: {r.error}" for r in failed),
                    pytrace=False)
    return results
