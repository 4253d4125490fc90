// The station's page: the state arrives whole over /events (Server-Sent Events), first on
// every connect, then at each change; each tile is updated in place. Text from the station is
// only ever set as text.
"use strict";

const tiles = new Map();
let state = null;
let receivedAt = 0;

function el(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}

function fact(list, name) {
  el("dt", null, list).textContent = name;
  return el("dd", null, list);
}

function tileFor(name) {
  let t = tiles.get(name);
  if (t) return t;
  const root = el("section", "tile", document.getElementById("slots"));
  root.dataset.slot = name;
  t = { root };
  t.name = el("div", "slot-name", root);
  t.name.textContent = name;
  t.state = el("div", "state", root);
  t.detail = el("div", "detail", root);
  t.progress = el("progress", null, root);
  t.progress.max = 100;
  t.progress.hidden = true;
  const facts = el("dl", "facts", root);
  t.serial = fact(facts, "Serial number");
  t.passed = fact(facts, "Passed");
  t.failed = fact(facts, "Failed");
  t.last = fact(facts, "Last result");
  t.serial.className = "serial";
  t.passed.className = "passed";
  t.failed.className = "failed";
  t.last.className = "last";
  tiles.set(name, t);
  return t;
}

function clock(iso) {
  const d = new Date(iso);
  return isNaN(d) ? iso : d.toLocaleTimeString();
}

function reason(last) {
  if (!last) return "";
  return last.error || last.status;
}

function renderSlot(s) {
  const t = tileFor(s.slot);
  let word = "STARTING", cls = "idle", detail = "";
  switch (s.state) {
    case "waiting":
      word = "EMPTY";
      detail = s.blocked ? "cannot look for a board: " + s.blocked : "seat a board";
      break;
    case "flashing":
      word = "FLASHING";
      cls = "flashing";
      detail = "board " + s.board + (s.phase ? ": " + s.phase : "") +
        (s.round > 1 ? " (round " + s.round + ")" : "") +
        (s.percent >= 0 ? " " + s.percent + " %" : "");
      break;
    case "remove":
      if (s.result === "pass") {
        word = "PASS";
        cls = "passed";
        detail = "remove the board";
      } else {
        word = "FAIL";
        cls = "failed";
        detail = reason(s.last) + " · remove the board";
      }
      break;
    case "stopped":
      word = "STOPPED";
      break;
  }
  t.root.className = "tile " + cls;
  t.root.dataset.state = s.state;
  t.state.textContent = word;
  t.detail.textContent = detail;
  const flashing = s.state === "flashing";
  t.progress.hidden = !flashing;
  t.progress.value = flashing && s.percent >= 0 ? s.percent : 0;
  const serial = s.serial_number !== undefined ? s.serial_number
    : s.last && s.last.serial_number !== undefined ? s.last.serial_number : null;
  t.serial.textContent = serial === null ? "–" : String(serial);
  t.passed.textContent = String(s.passed);
  t.failed.textContent = String(s.failed);
  t.last.textContent = s.last
    ? (s.last.result === "pass" ? "pass" : "fail: " + reason(s.last)) + " at " + clock(s.last.ended)
    : "–";
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(r).padStart(2, "0");
}

function renderRunning() {
  if (!state) return;
  const st = state.station;
  const extra = st.state === "running" ? (Date.now() - receivedAt) / 1000 : 0;
  document.getElementById("total-running").textContent = duration(st.seconds + extra);
}

function render() {
  const st = state.station;
  const name = st.station_id ? "Station " + st.station_id : "Tarvel station";
  document.getElementById("station-name").textContent = name;
  document.title = name;
  document.getElementById("total-passed").textContent = String(st.passed);
  document.getElementById("total-failed").textContent = String(st.failed);
  document.getElementById("total-yield").textContent =
    st.yield === undefined ? "–" : (st.yield * 100).toFixed(1) + " %";
  document.getElementById("total-rate").textContent = String(st.boards_per_hour);
  const fw = st.firmware;
  document.getElementById("firmware").textContent = "Firmware " + fw.name +
    (fw.files > 1 ? " (+" + (fw.files - 1) + " more)" : "") + " · SHA-256 " +
    fw.sha256.slice(0, 12) + " · CRC " + fw.crc;
  document.getElementById("footer").textContent = "tarvel-flash " + st.tarvel + " on " +
    st.host + " · run " + st.run.slice(0, 8) + " · started " + clock(st.started);
  for (const s of state.slots) renderSlot(s);
  renderRunning();
  if (st.state === "stopped") setLink("ended", "station stopped");
}

function setLink(cls, text) {
  const link = document.getElementById("link");
  link.className = "link " + cls;
  link.textContent = text;
}

function take(text) {
  state = JSON.parse(text);
  receivedAt = Date.now();
  render();
}

function poll() {
  fetch("api/state", { cache: "no-store" })
    .then((r) => r.text())
    .then((text) => { setLink("up", "live"); take(text); })
    .catch(() => setLink("down", "reconnecting"))
    .finally(() => {
      if (!state || state.station.state === "running") setTimeout(poll, 1000);
    });
}

function connect() {
  if (!window.EventSource) return poll();
  const events = new EventSource("events");
  events.addEventListener("state", (e) => {
    setLink("up", "live");
    take(e.data);
    if (state.station.state === "stopped") events.close();
  });
  events.onerror = () => {
    if (state && state.station.state === "stopped") return;
    setLink("down", "reconnecting");
    // A refusal (too many pages open at once) ends an event source for good: try again later.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  };
}

connect();
setInterval(renderRunning, 1000);
