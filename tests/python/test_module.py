"""The tarvel module against simulated devices."""

import copy
import ctypes
import hashlib
import json
import logging
import os
import pickle
import signal
import subprocess
import sys
import threading
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import tarvel
from conftest import write_firmware


def test_firmware_reads_range_crc_and_warnings(tmp_path, firmware_file):
    fw = tarvel.Firmware(firmware_file)
    assert (fw.start, fw.length) == (0x9D000000, 300 * 16)
    assert 0 <= fw.crc <= 0xFFFF
    assert fw.warnings == []
    cut = tmp_path / "cut.hex"
    cut.write_text(":020000041D00DD\n:0400000001020304F2\n")
    assert "no end-of-file record" in tarvel.Firmware(cut).warnings[0]


@pytest.mark.parametrize("content, words, raised_as", [
    (":020000041D00DD\n:0400000001020304F3\n", ":2: ", tarvel.FirmwareDamaged),  # a checksum
    (None, "No such file", tarvel.FirmwareNotFound),
    (":020000041D00DD\n:00000001FF\n", "no data for the flash window", tarvel.FirmwareNoData),
])
def test_a_damaged_or_missing_file_raises_file_error(tmp_path, content, words, raised_as):
    path = tmp_path / "bad.hex"
    if content is not None:
        path.write_text(content)
    with pytest.raises(raised_as) as raised:
        tarvel.Firmware(path)
    assert words in str(raised.value)
    assert isinstance(raised.value, tarvel.FileError)  # as before the kinds


def test_flash_verify_and_progress_in_order(sims, firmware_file, caplog):
    (target,) = sims(1)
    fw = tarvel.Firmware(firmware_file)
    seen = []
    caplog.set_level(logging.INFO, logger="tarvel")
    with tarvel.open(target) as device:
        assert device.version() == (1, 2)
        result = device.flash(fw, run=True, progress=lambda *event: seen.append(event))
        assert device.verify(fw) == fw.crc
    assert (result.rounds, result.bytes, result.device_crc) == (1, fw.length, fw.crc)
    assert result.seconds > 0 and result.resent_frames == 0
    # When (UTC) and which bytes, as tarvel-flash records a board.
    assert result.started <= result.ended and result.started.tzinfo is not None
    info = json.loads(subprocess.run([os.environ["TARVEL_FLASH"], "info", str(firmware_file),
                                      "--json"], capture_output=True, check=True).stdout)
    assert result.image_sha256 == info["image_sha256"]
    assert info["files"][0]["sha256"] == hashlib.sha256(Path(firmware_file).read_bytes()).hexdigest()
    logged = [(r.target, r.getMessage()) for r in caplog.records if r.name == "tarvel"]
    assert (target, target + ": Bootloader Firmware Version: 1.2") in logged
    assert (target, target + ": Round 1 of 3: verified") in logged
    begun = [phase for phase, done, total, _ in seen if total == 0]
    assert begun == ["connecting", "erasing", "programming", "verifying", "running"]
    programmed = [done for phase, done, total, _ in seen if total > 0]
    assert programmed == sorted(programmed) and programmed[-1] == 302
    assert all(r == 1 for phase, _, total, r in seen if total > 0)


def test_the_steps_one_by_one(sims, firmware_file):
    (target,) = sims(1)
    fw = tarvel.Firmware(firmware_file)
    with tarvel.open(target, rounds=1) as device:
        device.erase()
        with pytest.raises(tarvel.VerifyFailed) as raised:
            device.verify(fw)
        assert raised.value.device_crc != fw.crc
        device.program(fw)
        assert device.verify(fw) == fw.crc
        device.run()


def test_a_silent_device_raises_no_response(silent_target):
    with tarvel.open(silent_target) as device:
        with pytest.raises(tarvel.NoResponse) as raised:
            device.erase()
    assert "no response" in str(raised.value)


@pytest.mark.parametrize("target", ["udp:127.0.0.1:0", "tcp:localhost", "usb:04D8"])
def test_a_malformed_target_is_refused(target):
    with pytest.raises(ValueError) as raised:
        tarvel.open(target)
    assert isinstance(raised.value, tarvel.InvalidArgument)
    assert "not a target" in str(raised.value)


def test_open_failures_by_kind(sims):
    (target,) = sims(1)
    with tarvel.open(target):
        with pytest.raises(tarvel.InUse, match="open already in this process"):
            tarvel.open(target)
    with pytest.raises(tarvel.NotFound) as raised:
        tarvel.open("serial:/dev/tarvel-no-such-port")
    assert isinstance(raised.value, tarvel.OpenError)


@pytest.mark.parametrize("call, raised", [
    (lambda fw: tarvel.Firmware(fw, base=0x11D000000), ValueError),  # never cut to 32 bits
    (lambda fw: tarvel.Firmware(fw, base=-1), ValueError),
    (lambda fw: tarvel.Firmware(fw, base="0x1D000000"), TypeError),
    (lambda fw: tarvel.Firmware(fw).place(2 ** 32, b"\x01"), ValueError),
    (lambda fw: tarvel.open("udp:127.0.0.1:9", rounds=2.5), TypeError),
    (lambda fw: tarvel.open("udp:127.0.0.1:9", rounds=21), ValueError),
    (lambda fw: tarvel.open("udp:127.0.0.1:9", rounds=True), TypeError),
])
def test_arguments_are_checked_before_they_reach_the_library(firmware_file, call, raised):
    with pytest.raises(raised):
        call(firmware_file)


def test_closed_and_misplaced_handles(sims, firmware_file):
    targets = sims(2)
    with tarvel.Firmware(firmware_file) as fw:
        assert fw.crc
    with pytest.raises(tarvel.Closed):
        fw.crc
    assert "closed" in repr(fw)
    fw = tarvel.Firmware(firmware_file)
    with tarvel.open(targets[0]) as d1, tarvel.open(targets[1]) as d2:
        with pytest.raises(TypeError):
            d1.flash(d2)
        with pytest.raises(TypeError):
            tarvel.Firmware.place(d1, 0x1D002000, b"\x01")
        gone = tarvel.Firmware(firmware_file)
        gone.close()
        with pytest.raises(tarvel.Closed):
            d1.flash(gone)
        d1.flash(fw, rounds=1)
    with pytest.raises(tarvel.Closed, match="the device is closed"):
        d1.version()


def test_the_module_keeps_to_python_ways():
    namespace = {}
    exec("from tarvel import *", namespace)
    assert "open" not in namespace and "Firmware" in namespace
    assert tarvel.__version__ == tarvel.library_version()
    assert issubclass(tarvel.NotFound, tarvel.OpenError)
    for kind in (tarvel.NoResponse, tarvel.InvalidArgument, tarvel.InUse, tarvel.Closed):
        back = pickle.loads(pickle.dumps(kind(-4, "why")))
        assert type(back) is kind and (back.status, str(back)) == (-4, "why")


def _flash_a_silent_device(target):
    with tarvel.open(target, rounds=1) as device:
        device.erase()


def test_a_process_pool_reports_the_failure(silent_target):
    with ProcessPoolExecutor(1) as pool:
        with pytest.raises(tarvel.NoResponse, match="no response"):
            pool.submit(_flash_a_silent_device, silent_target).result(timeout=120)


def test_cancel_from_another_thread_then_flash_again(sims, tmp_path):
    (target,) = sims(1, "--erase-delay", "3000")
    fw = tarvel.Firmware(write_firmware(tmp_path / "app.hex", 40))
    with tarvel.open(target) as device:
        timer = threading.Timer(0.5, device.cancel)
        timer.start()
        with pytest.raises(tarvel.Cancelled):
            device.flash(fw)
        timer.join()
        device.flash(fw, rounds=1)


def test_a_second_thread_on_a_busy_device_raises_busy(sims, tmp_path):
    (target,) = sims(1, "--erase-delay", "1500")
    with tarvel.open(target) as device:
        busy = []
        started = threading.Event()

        def second():
            started.wait()
            try:
                device.version()
            except tarvel.Busy as e:
                busy.append(e)
            device.cancel()

        t = threading.Thread(target=second)
        t.start()
        with pytest.raises(tarvel.Cancelled):
            threading.Timer(0.2, started.set).start()
            device.erase()
        t.join()
    assert len(busy) == 1
    assert str(busy[0]) == "busy"  # not the running call's text


def test_a_progress_callback_that_raises_cancels_and_reraises(sims, firmware_file):
    (target,) = sims(1)

    def stop(phase, done, total, round_):
        if phase == "programming" and done > 0:
            raise RuntimeError("enough")

    with tarvel.open(target) as device:
        with pytest.raises(RuntimeError, match="enough"):
            device.flash(tarvel.Firmware(firmware_file), progress=stop)


def test_an_exception_during_a_call_cancels_it_before_it_goes_on(sims, tmp_path):
    # A signal handler's exception (a test's time-out, say) on the main thread: the call is
    # cancelled and has ended when the exception reaches the caller, so the device is free.
    (target,) = sims(1, "--erase-delay", "3000")
    fw = tarvel.Firmware(write_firmware(tmp_path / "app.hex", 40))

    def expire(signum, frame):
        raise TimeoutError("the test ran out of time")

    before = signal.signal(signal.SIGALRM, expire)
    try:
        with tarvel.open(target) as device:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            with pytest.raises(TimeoutError):
                device.flash(fw)
            assert device.version()  # not Busy: nothing runs on the device any more
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


def test_a_device_closed_during_its_call_and_a_copied_handle_say_so(sims, tmp_path):
    (target,) = sims(1, "--erase-delay", "3000")
    fw = tarvel.Firmware(write_firmware(tmp_path / "app.hex", 40))
    for copier in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="holds a library handle and is not copied"):
            copier(fw)
    device = tarvel.open(target)
    with pytest.raises(TypeError):
        copy.copy(device)
    timer = threading.Timer(0.5, device.close)
    timer.start()
    with pytest.raises(tarvel.Cancelled,
                       match="^cancelled: the device was closed while the call ran$"):
        device.flash(fw)
    timer.join()


def test_the_interpreter_ends_while_a_thread_flashes(sims, tmp_path):
    # The interpreter's end stops a thread that is in a call (its progress callback): the
    # thread unwinds through the library and the process ends as it was told, without an abort.
    (target,) = sims(1, "--erase-delay", "200")
    hex_path = write_firmware(tmp_path / "app.hex", 400)
    script = (
        "import sys, threading, tarvel\n"
        f"fw = tarvel.Firmware({str(hex_path)!r})\n"
        f"device = tarvel.open({target!r})\n"
        "seen = threading.Event()\n"
        "def progress(phase, done, total, round_):\n"
        "    seen.set()\n"
        "threading.Thread(target=lambda: device.flash(fw, progress=progress), daemon=True).start()\n"
        "seen.wait(60)\n"
        "sys.exit(3)\n")
    for _ in range(3):
        ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=120, env=os.environ)
        assert ended.returncode == 3, ended.stderr
        assert "exception not rethrown" not in ended.stderr


def test_list_devices_finds_usb_devices(tmp_path):
    """Two simulated USB devices through the tests' stand-in hidapi library, listed in a Python
    process of their own (the stand-in is loaded in place of the system's)."""
    folder = tmp_path / "hid"
    sim = subprocess.Popen([os.environ["TARVEL_SIM"], "--hid", str(folder), "--count", "2",
                            "--max-seconds", "120"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        for _ in range(2):
            assert sim.stdout.readline()
        env = dict(os.environ, LD_LIBRARY_PATH=os.environ["HIDAPI_STANDIN_DIR"],
                   TARVEL_HID_SIM=str(folder))
        listed = subprocess.run(
            [sys.executable, "-c", "import tarvel\nfor d in tarvel.list_devices():\n"
             "    print(d.target, d.vendor_id, d.product_id, d.serial_number, d.port, "
             "d.description.endswith('Tarvel Bootloader (simulated)'), tuple(d)[0] == d.target)\n"
             # The ids alone name neither of the two: refused, each of them named.
             "try:\n    tarvel.open('usb:04D8:003C')\nexcept tarvel.InvalidArgument as e:\n"
             "    print('refused:', e)\n"],
            env=env, capture_output=True, text=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    assert listed.returncode == 0, listed.stderr
    usb = [line for line in listed.stdout.splitlines() if line.startswith("usb:")]
    assert usb == ["usb:04D8:003C:SIM0001 1240 60 SIM0001 None True True",
                   "usb:04D8:003C:SIM0002 1240 60 SIM0002 None True True"]
    refused = listed.stdout.splitlines()[-1]
    assert refused.startswith(f"refused: usb:04D8:003C matches 2 attached devices: {folder}/"), \
        listed.stdout
    assert refused.endswith("name one: usb:04D8:003C:SIM0001, usb:04D8:003C:SIM0002")


def test_progress_ends_at_its_total_whatever_the_file_holds(sims, tmp_path):
    (target,) = sims(1)
    plain = Path(write_firmware(tmp_path / "plain.hex", 40)).read_text().splitlines()
    commented = tmp_path / "commented.hex"
    commented.write_text("\n".join(line + "\n; a comment" for line in plain) + "\n")
    seen = []
    with tarvel.open(target) as device:
        device.flash(tarvel.Firmware(commented), progress=lambda *e: seen.append(e))
    programmed = [(done, total) for phase, done, total, _ in seen if total > 0]
    assert programmed[-1] == (42, 42)


def _pytest(tmp_path, *options):
    project = Path(__file__).parent / "project"
    args = [sys.executable, "-m", "pytest", "-q", "-p", "tarvel.pytest_plugin", str(project),
            "-p", "no:cacheprovider", *options]
    return subprocess.run(args, capture_output=True, text=True, cwd=tmp_path, timeout=300)


def test_the_plugin_flashes_a_farm_and_a_dead_board_fails_only_its_own_tests(
        sims, firmware_file, tmp_path, silent_target):
    targets = sims(3)
    config = tmp_path / "config.srec"
    config.write_text("S3091D002000112233440F\n")
    listed = tmp_path / "farm.targets"
    listed.write_text("# the farm\n" + "".join(f"--udp {t[4:]}\n" for t in targets[1:]))
    args = ["--tarvel-firmware", firmware_file, "--tarvel-firmware", str(config),
            "--tarvel-target", targets[0], "--tarvel-targets", str(listed), "--tarvel-run",
            "--tarvel-rounds", "2"]
    passed = _pytest(tmp_path, *args)
    assert passed.returncode == 0, passed.stdout + passed.stderr
    assert "4 passed" in passed.stdout
    # A board that does not answer fails its own test (in its fixture), with the reason; the
    # others pass.
    failed = _pytest(tmp_path, *args, "--tarvel-target", silent_target, "-k", "board_is")
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert "3 passed" in failed.stdout and "1 error" in failed.stdout
    assert f"test_board.py::test_board_is_flashed_with_the_image[{silent_target}]" in \
        failed.stdout.split("short test summary info")[1]
    assert silent_target + ": no response" in failed.stdout


def test_the_plugin_refuses_misuse_and_takes_a_raw_binary(sims, tmp_path):
    (target,) = sims(1)
    raw = tmp_path / "app.bin"
    raw.write_bytes(bytes(range(64)))
    twice = _pytest(tmp_path, "--tarvel-firmware", str(raw), "--tarvel-target", target,
                    "--tarvel-target", target)
    assert twice.returncode == 4 and "given twice" in twice.stderr, twice.stderr
    rounds = _pytest(tmp_path, "--tarvel-firmware", str(raw), "--tarvel-target", target,
                     "--tarvel-rounds", "0")
    assert rounds.returncode == 4 and "--tarvel-rounds must be 1 to 20" in rounds.stderr
    flashed = _pytest(tmp_path, "--tarvel-firmware", str(raw), "--tarvel-target", target,
                      "--tarvel-base", "0x1D000000")
    assert flashed.returncode == 0, flashed.stdout + flashed.stderr
    assert "2 passed" in flashed.stdout
    # Without a base the file is no firmware: each board's test fails with the reason.
    unplaced = _pytest(tmp_path, "--tarvel-firmware", str(raw), "--tarvel-target", target,
                       "-k", "board_is")
    assert unplaced.returncode == 1 and "needs a base address" in unplaced.stdout, \
        unplaced.stdout
    helped = _pytest(tmp_path, "--help")
    assert "Intel HEX, S-record, ELF" in helped.stdout


def test_formats_merging_and_a_serial_number_per_board(sims, tmp_path):
    app = write_firmware(tmp_path / "app.hex", 16)
    config = tmp_path / "config.srec"
    config.write_text("S3091D001000112233441F\n")
    fw = tarvel.Firmware(app, config)
    assert fw.format == "ihex" and fw.length == 0x1004
    targets = sims(2)
    for number, target in enumerate(targets, start=700):
        board = fw.place(0x1D002000, number.to_bytes(4, "little"))
        assert board.length == 0x2004 and board.crc != fw.crc
        with tarvel.open(target, rounds=1) as device:
            device.flash(board)
            assert device.verify(board) == board.crc
    with pytest.raises(tarvel.Error) as raised:
        fw.place(0x1D001000, b"\x01")
    assert "collides with" in str(raised.value)
    raw = tmp_path / "app.bin"
    raw.write_bytes(bytes(range(8)))
    with pytest.raises(tarvel.FileError):
        tarvel.Firmware(raw)
    assert tarvel.Firmware(raw, base=0x1D000000).format == "binary"
    # A binary that begins as a hex file does: told to give the format, then read as one; data
    # outside the flash window is a warning, never dropped in silence.
    raw.write_bytes(b":" + bytes(range(7)))
    with pytest.raises(tarvel.FileError, match="load it with the format binary"):
        tarvel.Firmware(raw, base=0x1D000000)
    assert tarvel.Firmware(raw, base=0x1D000000, format="binary").length == 8
    with pytest.raises(ValueError):
        tarvel.Firmware(raw, base=0x1D000000, format="bin")
    boot = tmp_path / "boot.hex"
    boot.write_text(":020000041D00DD\n:0400000001020304F2\n:020000041FC01B\n:0400000001020304F2\n"
                    ":00000001FF\n")
    assert any("lie outside the flash window" in w for w in tarvel.Firmware(boot).warnings)


@pytest.mark.parametrize("bundled, environment, loaded", [
    ("library", "missing", "bundled"),   # the library beside the module comes first
    (None, "library", "environment"),    # none beside it: TARVEL_LIBRARY's
    ("garbage", "library", "environment"),  # one beside it that does not load: the next
    ("garbage", "missing", None),        # nothing loads: one error naming every attempt
])
def test_the_library_beside_the_module_then_tarvel_library_then_the_system(
        tmp_path, bundled, environment, loaded):
    if loaded is None:
        try:
            ctypes.CDLL("libtarvel.so.1")
            pytest.skip("this system has a libtarvel.so.1 of its own")
        except OSError:
            pass
    package = tmp_path / "site" / "tarvel"
    package.mkdir(parents=True)
    source = Path(tarvel.__file__).parent
    for name in ("__init__.py", "pytest_plugin.py"):
        (package / name).write_bytes((source / name).read_bytes())
    library = Path(os.environ["TARVEL_LIBRARY"])
    beside = package / "libtarvel.so.1"
    if bundled == "library":
        beside.write_bytes(library.read_bytes())
    elif bundled == "garbage":
        beside.write_bytes(b"not a library")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"), PYTHONDONTWRITEBYTECODE="1",
               TARVEL_LIBRARY=str(library) if environment == "library" else str(tmp_path / "no.so"),
               LD_LIBRARY_PATH="")  # the system has no libtarvel.so.1 of ours
    run = subprocess.run([sys.executable, "-c", "import tarvel; print(tarvel.library_path()); "
                          "print(tarvel.library_version())"],
                         env=env, capture_output=True, text=True, timeout=60)
    if loaded is None:
        assert run.returncode != 0
        assert "libtarvel could not be loaded" in run.stderr
        assert str(beside) in run.stderr and str(tmp_path / "no.so") in run.stderr
        return
    assert run.returncode == 0, run.stderr
    path, version = run.stdout.split()
    assert path == (str(beside) if loaded == "bundled" else str(library))
    assert version == tarvel.library_version()


def _history(*args):
    done = subprocess.run([os.environ["TARVEL_FLASH"], "history", *args, "--json"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_records_from_the_module_and_the_plugin_are_found_by_history(sims, firmware_file,
                                                                   tmp_path):
    cli_target, module_target, plugin_target = sims(3)
    results = tmp_path / "results.jsonl"
    subprocess.run([os.environ["TARVEL_FLASH"], "flash", firmware_file, "--udp", cli_target[4:],
                    "--results", str(results), "--station-id", "bench-2"], check=True,
                   capture_output=True, timeout=120)
    with tarvel.Firmware(firmware_file) as fw, \
            tarvel.open(module_target, results=results, station_id="bench-2") as device:
        figures = device.flash(fw)
    plugin = _pytest(tmp_path, "--tarvel-firmware", firmware_file, "--tarvel-target",
                     plugin_target, "--tarvel-results", str(results), "--tarvel-station-id",
                     "bench-2", "-k", "board_is")
    assert plugin.returncode == 0, plugin.stdout + plugin.stderr

    found = {r["target"]: r for r in _history(str(results))}
    assert sorted(found) == sorted([cli_target, module_target, plugin_target])
    varies = {"target", "run", "started", "ended", "seconds", "kbps"}
    cli = {k: v for k, v in found[cli_target].items() if k not in varies}
    for target in (module_target, plugin_target):
        record = found[target]
        assert {k: v for k, v in record.items() if k not in varies} == cli, target
        assert record["schema"] == 1 and record["station_id"] == "bench-2"
        assert _history(str(results), "--target", target) == [record]
    # The module's figures are its record's: one result, filled in one place.
    record = found[module_target]
    assert figures.rounds == record["rounds"] == len(record["round_outcomes"])
    assert figures.bytes == record["bytes"] and figures.image_sha256 == record["image_sha256"]
    assert figures.started.isoformat(timespec="milliseconds").replace("+00:00", "Z") == \
        record["started"]


def test_a_results_file_that_cannot_be_opened_is_refused(sims, tmp_path):
    (target,) = sims(1)
    with pytest.raises(tarvel.Unrecorded, match="cannot open the results file"):
        tarvel.open(target, results=tmp_path / "missing" / "results.jsonl")
