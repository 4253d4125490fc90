"""pytest plugin: flash a board farm before the tests that need it.

    pytest --tarvel-firmware app.hex --tarvel-target udp:127.0.0.1:6234 \\
           --tarvel-target serial:/dev/ttyUSB0 --tarvel-run

Every board is flashed once, all at the same time (a thread each), before the first test that
takes one of the fixtures:

- ``tarvel_board``: the test runs once per board (its id is the target) and gets that board's
  ``FlashResult``. A board that failed to flash fails only its own tests, with the reason.
- ``tarvel_flashed``: every board's ``FlashResult`` by target; it fails when any board failed.

With ``--tarvel-results FILE`` each board's flash is kept as a production record in FILE, as
``tarvel-flash --results`` keeps a station's (``tarvel-flash history FILE`` finds it); a board
whose record cannot be kept failed. ``--tarvel-station-id NAME`` names the station in them.

Boards come from ``--tarvel-target`` (repeatable) and ``--tarvel-targets FILE`` (the targets file
of ``tarvel-flash --targets``); a board named twice is refused. Several ``--tarvel-firmware``
files are merged in their order, as ``tarvel-flash`` merges them.

Loaded through its ``pytest11`` entry point when the package is installed, or with
``-p tarvel.pytest_plugin`` (both name the plugin alike, so both may be given).
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

import pytest

import tarvel


@dataclass
class FlashResult:
    """One board's flash: ok, or the reason it failed."""

    target: str
    ok: bool
    seconds: float
    error: Optional[str] = None
    crc: Optional[int] = None  # the image's CRC, which the board verified
    result: Optional[tarvel.Result] = None  # the flash's figures (rounds, bytes, ...)


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tarvel", "flashing Tarvel boards before the tests")
    group.addoption("--tarvel-firmware", metavar="FILE", action="append", default=[],
                    help="a firmware file to flash: Intel HEX, S-record, ELF, or a raw binary "
                         "with --tarvel-base; several are merged into one image in their order")
    group.addoption("--tarvel-target", metavar="TARGET", action="append", default=[],
                    help="a board to flash (udp:ADDR[:PORT], serial:PORT[@BAUD], "
                         "usb:VID:PID[:SERIAL], usb:port=PORT, /dev/hidrawN); repeatable")
    group.addoption("--tarvel-targets", metavar="FILE", default=None,
                    help="boards to flash from a targets file, one a line, as tarvel-flash "
                         "--targets reads it")
    group.addoption("--tarvel-rounds", metavar="N", type=int, default=3,
                    help="rounds of erase, program and verify per board at most (1 to 20; "
                         "default 3)")
    group.addoption("--tarvel-run", action="store_true", default=False,
                    help="start the application on each board once it verified")
    group.addoption("--tarvel-base", metavar="ADDR", default=None,
                    help="where a raw binary firmware file is placed, as 0x1D000000")
    group.addoption("--tarvel-results", metavar="FILE", default=None,
                    help="keep each board's flash as a production record in FILE (JSON Lines, "
                         "as tarvel-flash --results; tarvel-flash history reads it)")
    group.addoption("--tarvel-station-id", metavar="NAME", default=None,
                    help="the station the records name (with --tarvel-results)")


class _Farm:
    """The session's boards and their flash, done once, on first need."""

    def __init__(self, config: pytest.Config) -> None:
        self.files: List[str] = config.getoption("--tarvel-firmware")
        self.rounds: int = config.getoption("--tarvel-rounds")
        self.run: bool = config.getoption("--tarvel-run")
        self.records: Optional[str] = config.getoption("--tarvel-results")
        self.station: Optional[str] = config.getoption("--tarvel-station-id")
        base = config.getoption("--tarvel-base")
        self.targets: List[str] = list(config.getoption("--tarvel-target"))
        if not 1 <= self.rounds <= tarvel.MAX_ROUNDS:
            raise pytest.UsageError(f"--tarvel-rounds must be 1 to {tarvel.MAX_ROUNDS}")
        try:
            self.base = None if base is None else int(base, 0)
        except ValueError:
            raise pytest.UsageError(f"--tarvel-base: not an address: {base!r} "
                                    "(expected 0x1D000000 or a decimal number)") from None
        if self.base is not None and not 0 <= self.base <= 0xFFFFFFFF:
            raise pytest.UsageError(f"--tarvel-base: {base} is past 32 bits")
        path = config.getoption("--tarvel-targets")
        if path:
            try:
                self.targets += tarvel.read_targets(path)
            except tarvel.Error as e:
                raise pytest.UsageError(f"--tarvel-targets: {e}") from None
        seen = set()
        for target in self.targets:
            if target in seen:
                raise pytest.UsageError(f"tarvel: the board {target} is given twice")
            seen.add(target)
        self._lock = threading.Lock()
        self._results: Optional[Dict[str, FlashResult]] = None

    def usage(self, fixture: str) -> Optional[str]:
        if self.files and self.targets:
            return None
        return (f"{fixture} needs --tarvel-firmware FILE and at least one board "
                "(--tarvel-target TARGET or --tarvel-targets FILE)")

    def results(self) -> Dict[str, FlashResult]:
        with self._lock:
            if self._results is None:
                self._results = self._flash_all()
            return self._results

    def _flash_all(self) -> Dict[str, FlashResult]:
        try:
            firmware = tarvel.Firmware(*self.files, base=self.base)
        except tarvel.Error as e:  # its text names the file
            return {t: FlashResult(t, False, 0.0, str(e)) for t in self.targets}
        except (ValueError, TypeError) as e:
            why = f"{', '.join(self.files)}: {e}"
            return {t: FlashResult(t, False, 0.0, why) for t in self.targets}
        results: Dict[str, FlashResult] = {}
        with firmware:
            threads = [threading.Thread(target=self._flash_one, args=(firmware, t, results),
                                        name=f"tarvel {t}", daemon=True)
                       for t in self.targets]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        return results

    def _flash_one(self, firmware: tarvel.Firmware, target: str,
                   results: Dict[str, FlashResult]) -> None:
        began = time.monotonic()
        try:
            with tarvel.open(target, rounds=self.rounds, results=self.records,
                             station_id=self.station) as device:
                figures = device.flash(firmware, run=self.run)
            results[target] = FlashResult(target, True, time.monotonic() - began,
                                          crc=firmware.crc, result=figures)
        except Exception as e:  # every failure is this board's own
            results[target] = FlashResult(target, False, time.monotonic() - began, str(e))


def _farm(config: pytest.Config) -> _Farm:
    farm = getattr(config, "_tarvel_farm", None)
    if farm is None:
        farm = _Farm(config)
        config._tarvel_farm = farm  # type: ignore[attr-defined]
    return farm


def pytest_configure(config: pytest.Config) -> None:
    # Misused options stop the run before any test, as pytest's own do.
    if config.getoption("--tarvel-firmware") or config.getoption("--tarvel-target") or \
            config.getoption("--tarvel-targets"):
        _farm(config)


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "tarvel_board" in metafunc.fixturenames:
        targets = _farm(metafunc.config).targets
        if targets:
            metafunc.parametrize("tarvel_board", targets, ids=targets, indirect=True,
                                 scope="function")


@pytest.fixture(scope="session")
def tarvel_flashed(request: pytest.FixtureRequest) -> Dict[str, FlashResult]:
    """Every board flashed once; the results by target. Fails when any board failed."""
    farm = _farm(request.config)
    usage = farm.usage("tarvel_flashed")
    if usage:
        pytest.fail(usage, pytrace=False)
    results = farm.results()
    failed = [results[t] for t in farm.targets if not results[t].ok]
    if failed:
        pytest.fail("tarvel: " + "; ".join(f"{r.target}: {r.error}" for r in failed),
                    pytrace=False)
    return results


@pytest.fixture
def tarvel_board(request: pytest.FixtureRequest) -> FlashResult:
    """One board, flashed (with every other board, at once); a test that takes it runs once per
    board. Fails, for this board's tests alone, when the board did not flash."""
    farm = _farm(request.config)
    usage = farm.usage("tarvel_board")
    if usage or not hasattr(request, "param"):
        pytest.fail(usage or "tarvel_board: no boards", pytrace=False)
    result = farm.results()[request.param]
    if not result.ok:
        pytest.fail(f"tarvel: {result.target}: {result.error}", pytrace=False)
    return result
