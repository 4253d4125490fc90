"""The station's page as an operator and a monitoring system see it: tarvel-flash station --http
with simulated boards on loopback, read by headless Chromium, by Prometheus' own text-format
parser, and by clients that misbehave.

Boards are tarvel-sim processes on the slots' loopback ports: starting one seats a board.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from station_page_clients import chromium, free_udp_ports, hostile_clients  # noqa: E402

FLASH = os.environ["TARVEL_FLASH"]
SIM = os.environ["TARVEL_SIM"]
MAKE_HEX = os.environ["TARVEL_MAKE_HEX"]
# Long enough for the page to show a board while it flashes; never a bound of a test.
WAIT = 60


def wait_for(what, check, seconds=WAIT, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    # 256 KiB: a board's programming takes long enough to be seen moving.
    path = tmp_path_factory.mktemp("fw") / "tarvel-app.hex"
    subprocess.run([MAKE_HEX, str(path), "262144"], check=True, stdout=subprocess.DEVNULL)
    return str(path)


class Station:
    """A station over slots on free loopback ports, its page on a free port."""

    def __init__(self, tmp_path, firmware, slots, extra=(), http="0"):
        self.ports = free_udp_ports(slots)
        self.results_file = str(tmp_path / "results.jsonl")
        self.boards = []
        self.events = []
        self.errors = []
        self.lock = threading.Lock()
        args = [FLASH, "station", firmware, "--json", "--http", http, "--results",
                self.results_file, "--station-id", "Line 3", *extra]
        for port in self.ports:
            args += ["--udp", f"127.0.0.1:{port}"]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.url_ready = threading.Event()
        self.url = None
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        if not self.url_ready.wait(WAIT) or not self.url:
            self.stop()
            raise AssertionError("the station told no page: " + "".join(self.errors))

    def _read_stdout(self):
        for line in self.process.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def _read_stderr(self):
        for line in self.process.stderr:
            self.errors.append(line)
            if "station page: " in line and not self.url:
                self.url = line.split("station page: ")[1].split()[0]
                self.url_ready.set()
        self.url_ready.set()

    def seat(self, slot, *sim_args):
        board = subprocess.Popen([SIM, "--port", str(self.ports[slot]), "--max-seconds", "300",
                                  *sim_args], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        assert "listening" in board.stdout.readline()
        self.boards.append(board)
        return board

    def results(self):
        with self.lock:
            return [e for e in self.events if e.get("event") == "result"]

    def wait_results(self, count):
        return wait_for(f"{count} results", lambda: len(self.results()) >= count
                        and self.results())

    def get(self, path):
        with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=10) as response:
            return response.status, response.headers, response.read().decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(WAIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            for board in self.boards:
                board.send_signal(signal.SIGINT)
                board.wait()
        return self.process.returncode


@pytest.fixture
def station(tmp_path, firmware):
    made = []

    def make(slots, extra=()):
        s = Station(tmp_path, firmware, slots, extra)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


# --- the page in a real browser ---------------------------------------------------------------

def tiles(page):
    """Each slot's tile as the page shows it, by slot name."""
    return page.execute_script("""
        const out = {};
        for (const t of document.querySelectorAll('.tile')) {
          const p = t.querySelector('progress');
          out[t.dataset.slot] = {
            cls: t.className, state: t.querySelector('.state').textContent,
            detail: t.querySelector('.detail').textContent,
            progress: p.hidden ? null : p.value,
            passed: t.querySelector('dd.passed').textContent,
            failed: t.querySelector('dd.failed').textContent,
            serial: t.querySelector('dd.serial').textContent,
            last: t.querySelector('dd.last').textContent};
        }
        return out;""")


def text(page, element_id):
    return page.execute_script(f"return document.getElementById('{element_id}').textContent")


def test_the_page_shows_each_slot_live_in_a_browser(station, tmp_path):
    s = station(3, ["--serial-number", "0x9D0F0000", "--serial-number-file",
                    str(tmp_path / "serial.txt"), "--serial-number-start", "7001"])
    names = [f"udp:127.0.0.1:{p}" for p in s.ports]
    page = chromium("--window-size=1400,900")
    try:
        page.get(s.url)
        # The tiles come with the first state, before any board is seated.
        shown = wait_for("three empty tiles", lambda: (t := tiles(page)) and len(t) == 3
                         and all(v["state"] == "EMPTY" for v in t.values()) and t)
        assert sorted(shown) == sorted(names)
        assert text(page, "link") == "live"
        assert text(page, "station-name") == "Station Line 3"

        s.seat(0, "--erase-delay", "300")
        s.seat(1, "--erase-delay", "300")
        s.seat(2, "--lose-records-after", "50")  # verifies wrong in every round
        seen = set()

        def progress_moved():
            t = tiles(page)
            for name in names[:2]:
                if t[name]["progress"] is not None and 0 < t[name]["progress"] < 100:
                    seen.add((name, t[name]["progress"]))
            return len({value for name, value in seen if name == names[0]}) >= 2
        wait_for("the progress bar to move", progress_moved, step=0.02)
        assert tiles(page)[names[0]]["cls"] == "tile flashing"

        results = s.wait_results(3)
        by_slot = {r["slot"]: r for r in results}
        failed = by_slot[names[2]]
        assert failed["status"] == "verification-failed"

        def all_told():
            t = tiles(page)
            return all(t[n]["state"] in ("PASS", "FAIL") for n in names) and t
        final = wait_for("each board's result", all_told)
        for name in names[:2]:
            assert final[name]["state"] == "PASS"
            assert final[name]["cls"] == "tile passed"
            assert final[name]["detail"] == "remove the board"
            assert final[name]["serial"] == str(by_slot[name]["serial_number"])
            assert (final[name]["passed"], final[name]["failed"]) == ("1", "0")
        bad = final[names[2]]
        assert bad["state"] == "FAIL" and bad["cls"] == "tile failed"
        # The result's own error, or what its status means.
        reason = failed.get("error") or "did not verify in 3 rounds"
        assert reason in bad["detail"] and "remove the board" in bad["detail"]
        assert bad["last"].startswith("fail: " + reason)
        # The totals are the results'.
        passed = sum(1 for r in results if r["status"] == "ok")
        assert text(page, "total-passed") == str(passed) == "2"
        assert text(page, "total-failed") == str(len(results) - passed) == "1"
        assert text(page, "total-yield") == "66.7 %"
        assert text(page, "firmware").startswith("Firmware tarvel-app.hex · SHA-256 ")

        # A board taken out empties its tile; its last result stays.
        s.boards[0].send_signal(signal.SIGINT)
        wait_for("the tile to empty", lambda: tiles(page)[names[0]]["state"] == "EMPTY",
                 seconds=20)
        assert tiles(page)[names[0]]["last"].startswith("pass at ")

        # A page that reconnects gets the whole state at once.
        page.refresh()
        again = wait_for("the tiles again", lambda: (t := tiles(page)) and len(t) == 3 and t)
        assert again[names[2]]["state"] == "FAIL"
        assert text(page, "total-failed") == "1"

        assert s.stop() == 1  # a board failed
        wait_for("the page to tell the end", lambda: text(page, "link") == "station stopped")
        assert all(v["state"] == "STOPPED" for v in tiles(page).values())
    finally:
        page.quit()


# --- /metrics, /api/state and /results against the results -------------------------------------

def test_metrics_state_and_results_agree_with_the_results(station):
    from prometheus_client.parser import text_string_to_metric_families

    s = station(3)
    s.seat(0)
    s.seat(1)
    s.seat(2, "--lose-records-after", "50")
    results = s.wait_results(3)
    wait_for("every slot to wait for removal", lambda: all(
        sl["state"] == "remove" for sl in json.loads(s.get("/api/state")[2])["slots"]))

    status, headers, body = s.get("/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    families = {f.name: f for f in text_string_to_metric_families(body)}
    samples = {}
    for family in families.values():
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    assert families["tarvel_station_boards"].type == "counter"
    assert families["tarvel_station_board_seconds"].type == "histogram"
    for r in results:
        slot = r["slot"]
        for st in ("ok", "verification-failed", "no-response", "error", "unrecorded"):
            want = 1 if r["status"] == st else 0
            key = ("tarvel_station_boards_total", (("slot", slot), ("status", st)))
            assert samples[key] == want, (slot, st)
        assert samples[("tarvel_station_board_seconds_count", (("slot", slot),))] == 1
        assert samples[("tarvel_station_board_seconds_sum", (("slot", slot),))] == \
            pytest.approx(r["seconds"], abs=0.01)
        assert samples[("tarvel_station_board_seconds_bucket",
                        (("le", "+Inf"), ("slot", slot)))] == 1
        assert samples[("tarvel_station_rounds_total", (("slot", slot),))] == r["rounds"]
        assert samples[("tarvel_station_resent_frames_total", (("slot", slot),))] == \
            r["retransmissions"]
        assert samples[("tarvel_station_slot_state", (("slot", slot), ("state", "remove")))] == 1
        assert samples[("tarvel_station_slot_state", (("slot", slot), ("state", "waiting")))] == 0
    info = [sm for sm in families["tarvel_station_info"].samples][0]
    assert info.labels["run"] == results[0]["run"]
    assert info.labels["station_id"] == "Line 3"
    assert info.labels["firmware_sha256"] == results[0]["image_sha256"]
    started = families["tarvel_station_start_time_seconds"].samples[0].value
    assert abs(started - time.time()) < 3600

    state = json.loads(s.get("/api/state")[2])
    st = state["station"]
    assert (st["boards"], st["passed"], st["failed"]) == (3, 2, 1)
    assert st["run"] == results[0]["run"]
    for slot in state["slots"]:
        r = next(r for r in results if r["slot"] == slot["slot"])
        assert slot["result"] == ("pass" if r["status"] == "ok" else "fail")
        assert slot["last"]["status"] == r["status"]

    # The run's results, from the results file, paged.
    page = json.loads(s.get("/results")[2])
    assert page["total"] == 3
    with open(s.results_file) as f:
        kept = [json.loads(line) for line in f if '"event":"result"' in line]
    assert page["results"] == kept
    assert [r["board"] for r in page["results"]] == [r["board"] for r in results]
    second = json.loads(s.get("/results?offset=1&limit=1")[2])
    assert second["results"] == kept[1:2] and second["total"] == 3
    with pytest.raises(urllib.error.HTTPError) as bad:
        s.get("/results?offset=x")
    assert bad.value.code == 400


# --- safe by default ---------------------------------------------------------------------------

def raw(port, data, read=True, address="127.0.0.1"):
    with socket.create_connection((address, port), timeout=10) as c:
        c.sendall(data)
        if not read:
            return b""
        out = b""
        while True:
            try:
                piece = c.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not piece:
                break
            out += piece
        return out


def test_read_only_on_loopback_and_bounded(station):
    s = station(1)
    port = int(s.url.rsplit(":", 1)[1].strip("/"))
    host = f"127.0.0.1:{port}"
    # Loopback only: another loopback address of this host is not listened on.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", port), timeout=5).close()
    for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"):
        answer = raw(port, f"{method} /api/state HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\n"
                     "\r\nhello".encode())
        first = answer.split(b"\r\n")[0]
        assert first in (b"HTTP/1.1 405 Method Not Allowed", b"HTTP/1.1 400 Bad Request"), \
            (method, answer[:200])
        if method != "TRACE":
            assert first.endswith(b"405 Method Not Allowed"), method
            assert b"Allow: GET, HEAD" in answer
    assert raw(port, f"GET /nowhere HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
               .encode()) \
        .startswith(b"HTTP/1.1 404")
    # A request past the header limit is refused, not read on.
    huge = f"GET / HTTP/1.1\r\nHost: {host}\r\nX-Big: ".encode() + b"a" * 100000 + b"\r\n\r\n"
    assert not raw(port, huge).startswith(b"HTTP/1.1 200")
    status, headers, body = s.get("/")
    assert status == 200 and "default-src 'none'" in headers["Content-Security-Policy"]
    assert "<script src=\"station.js\"" in body and "http" not in body.split("<body>")[1]
    status, headers, _ = s.get("/station.js")
    assert headers["Content-Type"].startswith("text/javascript")


def test_only_requests_that_name_the_station_are_answered(tmp_path, firmware):
    # A page of another site that the operator's browser reaches by a name of its own (DNS
    # rebinding) names that site in Host: it gets nothing of the station.
    s = Station(tmp_path, firmware, 1, extra=["--http-host", "station3.example"])
    try:
        port = int(s.url.rsplit(":", 1)[1].strip("/"))
        for host, status in [(f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200),
                             (f"LocalHost.:{port}", 200), (f"station3.example:{port}", 200),
                             (f"STATION3.example:{port}", 200),
                             (f"attacker.example:{port}", 421), (f"127.0.0.1:{port + 1}", 421),
                             ("127.0.0.1", 421), (f"127.0.0.2:{port}", 421),
                             (f"station3.example.attacker.example:{port}", 421),
                             (f"[::1]:{port}", 421), (None, 400)]:
            head = "GET /api/state HTTP/1.1\r\n" + (f"Host: {host}\r\n" if host else "")
            answer = raw(port, (head + "Connection: close\r\n\r\n").encode())
            assert answer.startswith(f"HTTP/1.1 {status} ".encode()), (host, answer[:120])
            assert (b'"slots"' in answer) == (status == 200), host
    finally:
        s.stop()
    # A name is a host name or an address, and it names the page of --http.
    for extra, message in [(["--http", "0", "--http-host", "a b"], "bad --http-host 'a b'"),
                           (["--http-host", "station3.example"], "give --http too")]:
        run = subprocess.run([FLASH, "station", firmware, "--udp", "127.0.0.1:9", *extra],
                             capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 2 and message in run.stderr, run.stderr


def test_names_in_no_encoding_of_ours_are_shown_never_fatal(tmp_path, firmware):
    # A firmware file named in Latin-1 (from an old share): the page, its live stream and the
    # metrics are UTF-8, and the station goes on; a station id in Latin-1 is refused, as two
    # such ids would be written as one name.
    latin = os.path.join(os.fsencode(str(tmp_path)), b"Pr\xfcfung.hex")
    with open(firmware, "rb") as source, open(latin, "wb") as copy:
        copy.write(source.read())
    s = Station(tmp_path, os.fsdecode(latin), 1)
    try:
        port = int(s.url.rsplit(":", 1)[1].strip("/"))
        stream = raw(port, f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode(),
                     read=False)
        del stream
        status, _, body = s.get("/api/state")
        assert status == 200
        assert "Pr\ufffdfung.hex" in json.loads(body)["station"]["firmware"]["name"]
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
            c.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            first = c.makefile("rb")
            for line in first:
                if line.startswith(b"data: "):
                    assert "Pr\ufffdfung" in line.decode("utf-8")
                    break
        _, _, metrics = s.get("/metrics")  # decoded as UTF-8: no error
        assert 'firmware="Pr\ufffdfung.hex"' in metrics
        s.seat(0)
        assert [r["status"] for r in s.wait_results(1)] == ["ok"]
    finally:
        assert s.stop() == 0
    for option in ("--station-id", "--operator"):
        run = subprocess.run([os.fsencode(FLASH), b"station", os.fsencode(firmware), b"--udp",
                              b"127.0.0.1:9", option.encode(), b"S\xff1"],
                             capture_output=True, timeout=WAIT)
        assert run.returncode == 2
        assert (f"bad {option} 'S\\xFF1' (expected 1 to 100 bytes of UTF-8 text, no control "
                "characters)").encode() in run.stderr, run.stderr


def test_a_request_is_bounded_whatever_its_client_does(station):
    s = station(1)
    port = int(s.url.rsplit(":", 1)[1].strip("/"))
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    # The whole head is bounded, not each line: short lines past 8 KiB are refused.
    many = b"GET /api/state HTTP/1.1\r\n" + host + b"X-A: b\r\n" * 2000 + b"\r\n"
    assert raw(port, many).startswith(b"HTTP/1.1 431 ")
    # A head that drips in never ends: it gets its answer once its time is up.
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
        c.sendall(b"GET /api/state HTTP/1.1\r\n" + host)
        answer = b""
        for _ in range(int(WAIT / 0.5)):
            try:
                c.sendall(b"X-Drip: 1\r\n")
            except OSError:
                break
            c.settimeout(0.5)
            try:
                answer += c.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if answer:
                break
        assert answer.startswith(b"HTTP/1.1 408 "), answer[:100]
    # One client holds at most 24 connections; the page answers another meanwhile.
    held = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(24)]
    try:
        time.sleep(0.2)  # every one of them accepted
        assert raw(port, b"GET /api/state HTTP/1.1\r\n" + host + b"\r\n") \
            .startswith(b"HTTP/1.1 503 ")
    finally:
        for c in held:
            c.close()
    assert wait_for("the page to answer", lambda: _state_or_none(s), seconds=WAIT, step=0.2)


def test_sigterm_ends_the_station_whatever_a_client_does(tmp_path, firmware):
    # A client dripping a head and one that never reads its live stream: the station still
    # ends at once on SIGTERM, its summary kept.
    s = Station(tmp_path, firmware, 1)
    port = int(s.url.rsplit(":", 1)[1].strip("/"))
    stop = threading.Event()

    def drip():
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
            c.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            while not stop.wait(0.2):
                try:
                    c.sendall(b"X-Drip: 1\r\n")
                except OSError:
                    return

    dripping = [threading.Thread(target=drip) for _ in range(4)]
    for t in dripping:
        t.start()
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    stalled.connect(("127.0.0.1", port))
    stalled.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    try:
        time.sleep(1)
        s.process.send_signal(signal.SIGTERM)
        assert s.process.wait(WAIT) == 0
    finally:
        stop.set()
        for t in dripping:
            t.join(WAIT)
        stalled.close()
        s.stop()
    with open(s.results_file) as f:
        lines = [json.loads(line) for line in f]
    assert lines and lines[-1]["event"] == "summary"


def test_a_given_address_is_listened_on_and_a_taken_port_refused(tmp_path, firmware):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    try:
        run = subprocess.run([FLASH, "station", firmware, "--udp", "127.0.0.1:9",
                              "--http", f"127.0.0.1:{port}", "--boards", "1"],
                             capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 2
        lines = [line for line in run.stderr.splitlines() if "warning" not in line]
        assert lines == [f"tarvel-flash: --http 127.0.0.1:{port}: cannot listen there (the port "
                         "is in use, or the address is not one of this computer's)"]
    finally:
        taken.close()
    # Written out, another loopback address is the one listened on.
    s = Station(tmp_path, firmware, 1, http="127.0.0.2:0")
    try:
        assert s.url.startswith("http://127.0.0.2:")
        assert json.loads(s.get("/api/state")[2])["station"]["state"] == "running"
    finally:
        s.stop()


def test_hostile_clients_do_not_stop_any_board(station):
    s = station(4)
    port = int(s.url.rsplit(":", 1)[1].strip("/"))
    stop = threading.Event()
    clients = hostile_clients(port, stop)
    for c in clients:
        c.start()
    try:
        for slot in range(4):
            s.seat(slot, "--erase-delay", "200")
        results = s.wait_results(4)
        assert [r["status"] for r in results] == ["ok"] * 4
        assert all(r["round_outcomes"] == ["verified"] for r in results)
    finally:
        stop.set()
        for c in clients:
            c.join(WAIT)
    # Once they are gone the page answers again.
    state = wait_for("the page to answer", lambda: _state_or_none(s), seconds=WAIT, step=0.5)
    assert state["station"]["passed"] == 4
    assert s.stop() == 0


def _state_or_none(s):
    try:
        return json.loads(s.get("/api/state")[2])
    except OSError:
        return None


def test_a_live_stream_gets_the_whole_state_first_and_the_end_last(station):
    s = station(2)
    port = int(s.url.rsplit(":", 1)[1].strip("/"))
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
        c.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        stream = c.makefile("rb")
        assert stream.readline().startswith(b"HTTP/1.1 200")
        states = []

        def read_states():
            for line in stream:
                if line.startswith(b"data: "):
                    states.append(json.loads(line[6:]))
        reader = threading.Thread(target=read_states, daemon=True)
        reader.start()
        wait_for("the first state", lambda: states)
        assert [sl["slot"] for sl in states[0]["slots"]] == [f"udp:127.0.0.1:{p}" for p in s.ports]
        wait_for("both slots waiting", lambda: [sl["state"] for sl in states[-1]["slots"]]
                 == ["waiting", "waiting"])
        assert s.stop() == 0
        reader.join(WAIT)
        assert not reader.is_alive()  # the stream ended with the station
    assert states[-1]["station"]["state"] == "stopped"
    assert [sl["state"] for sl in states[-1]["slots"]] == ["stopped", "stopped"]
