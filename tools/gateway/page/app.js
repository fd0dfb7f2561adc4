// The gateway's live page: the units' main values, each with its unit of measurement, and
// standing alarms, the last hour's trend of one unit, a day of one unit's history, and the
// power and setpoint requests. Everything the gateway sends is put into the page as text
// (textContent), never as markup.
"use strict";

const refreshSeconds = 3;
const trendSeconds = 3600;
// One record a minute is enough for a day's chart: 1,440 at most.
const dayStepSeconds = 60;
const tokenKey = "hr31vnt-token";  // sessionStorage only, and only when the user asks

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A gateway whose units are shown to token holders alone answers 401 without one.
class TokenNeeded extends Error {}

// The token typed in the form goes with every request, reads too.
function authorization() {
  const t = $("token").value.trim();
  return t ? { Authorization: `Bearer ${t}` } : {};
}

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store", headers: authorization() });
  if (response.status === 401) throw new TokenNeeded($("token").value.trim() ? "the token typed is not the gateway's" : "");
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

function formatValue(value) {
  if (typeof value === "number") return Number.isInteger(value) ? String(value) : value.toFixed(1);
  if (value === null || value === undefined) return "–";
  return String(value);
}

function formatAge(age) {
  if (age === null || age === undefined) return "no data yet";
  return age < 1 ? "data just now" : `data ${Math.round(age)} s old`;
}

// When a record `age` seconds old was read: the time of day, with the date once it is
// not today's.
function readAt(age) {
  const at = new Date(Date.now() - age * 1000);
  const today = at.toDateString() === new Date().toDateString();
  return today ? at.toLocaleTimeString() : at.toLocaleString();
}

// The keys of the unit's main values, in the order the gateway names them.
function mainKeys(unit) {
  const values = unit.values || {};
  const keys = Array.isArray(unit.main) ? unit.main : [];
  return keys.filter((k) => Object.prototype.hasOwnProperty.call(values, k));
}

// What each value is measured in, by its key, as the gateway's /api/members names it;
// read once.
let memberUnits = null;

async function readMemberUnits() {
  if (memberUnits !== null) return;
  try {
    const data = await getJson("/api/members");
    memberUnits = data.units && typeof data.units === "object" ? data.units : {};
  } catch (e) {
    if (e instanceof TokenNeeded) throw e;
    memberUnits = {};  // the values are shown without their units
  }
}

function valueList(unit, keys) {
  const list = element("dl", "values");
  for (const key of keys) {
    list.append(element("dt", "", key));
    const given = unit.values[key];
    const value = element("dd", "", formatValue(given));
    const symbol = memberUnits && memberUnits[key];
    if (symbol && typeof given === "number") value.append(" ", element("span", "unit-symbol", symbol));
    value.dataset.key = key;
    list.append(value);
  }
  return list;
}

// Whether the unit's alarms are known: they are those of values read now, not of old ones
// or of none.
function alarmsKnown(unit) {
  return unit.stale !== true && unit.state !== "offline" && typeof unit.data_age === "number";
}

// The units whose "All values" the user has unfolded, kept open across refreshes.
const openDetails = new Set();

function unitCard(unit) {
  const alarms = Array.isArray(unit.alarms) ? unit.alarms : [];
  const card = element("article", "unit");
  card.dataset.unit = unit.name;
  card.classList.add(`link-${["up", "down"].includes(unit.link) ? unit.link : "unknown"}`);
  if (unit.state === "offline") card.classList.add("offline");
  if (unit.stale === true) card.classList.add("stale");
  if (alarms.length > 0) card.classList.add("has-alarms");

  const title = element("h3", "", unit.name);
  title.append(element("span", "where", ` slave ${unit.slave} on ${unit.line}`));
  card.append(title);
  // An offline unit is asked only now and then: said in words, not by colour alone.
  const state = unit.state === "offline" ? "OFFLINE · " : "";
  card.append(element("p", "link", `${state}link ${unit.link || "unknown"} · ${formatAge(unit.data_age)}`));
  // Values no longer read are greyed, and said to be old.
  if (unit.stale === true && typeof unit.data_age === "number") {
    card.append(element("p", "stale-note", `STALE · no new values since ${readAt(unit.data_age)}`));
  }

  const main = mainKeys(unit);
  card.append(valueList(unit, main));
  const known = alarmsKnown(unit);
  // No values read now, no word on the alarms now: never the green of "No alarms".
  if (!known) card.append(element("p", "alarms-unknown", "? Alarms unknown: no current values"));
  if (alarms.length === 0) {
    if (known) card.append(element("p", "no-alarms", "No alarms"));
  } else {
    const count = `⚠ ${alarms.length} alarm${alarms.length > 1 ? "s" : ""}`;
    card.append(element("p", "alarm-count", `${count} ${known ? "standing" : "at its last values"}`));
    const items = element("ul", "alarms");
    for (const name of alarms) {
      const item = element("li", "alarm");
      item.append(element("span", "alarm-label", "ALARM "));
      item.append(element("span", "alarm-name", name));
      items.append(item);
    }
    card.append(items);
  }
  // Every value last, folded away unless the gateway names no main values.
  const all = element("details", "all-values");
  all.open = main.length === 0 || openDetails.has(unit.name);
  all.addEventListener("toggle", () => (all.open ? openDetails.add(unit.name) : openDetails.delete(unit.name)));
  all.append(element("summary", "", "All values"));
  all.append(valueList(unit, Object.keys(unit.values || {})));
  card.append(all);
  return card;
}

// Keeps a select's options equal to the unit names, and its choice where it still exists.
function fillUnitSelect(select, names) {
  const current = Array.from(select.options, (o) => o.value);
  if (current.length === names.length && current.every((n, i) => n === names[i])) return;
  const chosen = select.value;
  select.replaceChildren(...names.map((n) => element("option", "", n)));
  if (names.includes(chosen)) select.value = chosen;
}

let unitNames = [];

async function refreshUnits() {
  const data = await getJson("/api/units");
  await readMemberUnits();
  const units = Array.isArray(data.units) ? data.units : [];
  $("units").replaceChildren(...(units.length ? units.map(unitCard) : [element("p", "", "No units configured.")]));
  unitNames = units.map((u) => u.name);
  fillUnitSelect($("trend-unit"), unitNames);
  fillUnitSelect($("day-unit"), unitNames);
  fillUnitSelect($("control-unit"), unitNames);
}

// The trend chart: temperatures on the left axis, humidity on the right, time along.
let chart = null;
const series = [
  { field: "return_air", legend: "return air", axis: "temperature", colour: "#c0392b" },
  { field: "supply_air", legend: "supply air", axis: "temperature", colour: "#2471a3" },
  { field: "humidity", legend: "humidity", axis: "humidity", colour: "#1e8449" },
];

function clock(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function makeChart(canvas, note) {
  if (typeof Chart === "undefined") {
    $(note).textContent = "(the chart library is not available: the trend cannot be drawn)";
    return null;
  }
  return new Chart($(canvas), {
    type: "line",
    data: {
      datasets: series.map((s) => ({
        label: s.legend, yAxisID: s.axis, data: [], borderColor: s.colour,
        backgroundColor: s.colour, pointRadius: 1, borderWidth: 2, spanGaps: false,
      })),
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      interaction: { mode: "nearest", axis: "x", intersect: false },
      scales: {
        x: { type: "linear", ticks: { callback: clock, maxTicksLimit: 7 } },
        temperature: { type: "linear", position: "left", title: { display: true, text: "" } },
        humidity: { type: "linear", position: "right", title: { display: true, text: "" },
                    grid: { drawOnChartArea: false } },
      },
      plugins: { tooltip: { callbacks: { title: (items) => items.length ? clock(items[0].parsed.x) : "" } } },
    },
  });
}

async function refreshTrend() {
  const name = $("trend-unit").value;
  if (!name) return;
  const data = await getJson(`/api/units/${encodeURIComponent(name)}/trend`);
  if (name !== $("trend-unit").value) return;  // the user chose another unit meanwhile
  const points = Array.isArray(data.points) ? data.points : [];
  chart = chart || makeChart("trend", "trend-note");
  $("trend-note").textContent = points.length ? "" : "(no records yet)";
  if (!chart) return;
  const last = points.length ? points[points.length - 1].t : Date.now() / 1000;
  const keys = data.keys || {};
  trendKeys = keys;
  // What each series is measured in, as the gateway names it, on its axis and in its legend.
  const units = data.units || {};
  series.forEach((s, i) => {
    const dataset = chart.data.datasets[i];
    const unit = units[s.field] ? ` (${units[s.field]})` : "";
    dataset.label = (keys[s.field] || s.legend) + unit;
    if (units[s.field]) chart.options.scales[s.axis].title.text = units[s.field];
    dataset.data = points.filter((p) => typeof p[s.field] === "number").map((p) => ({ x: p.t, y: p[s.field] }));
  });
  chart.options.scales.x.min = last - trendSeconds;
  chart.options.scales.x.max = last;
  chart.update("none");
}

// The day view: the series of the trend, from the unit's history of the day chosen (a
// local day), one record a minute. The history names its columns in ASCII: each series is
// the column of the document key the trend gives it.
let trendKeys = {};
let dayChart = null;

function localDay(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

async function showDay() {
  const name = $("day-unit").value;
  const day = $("day-date").value;
  if (!name || !day) return;
  const [year, month, date] = day.split("-").map(Number);
  const from = new Date(year, month - 1, date);
  const to = new Date(year, month - 1, date + 1);
  $("day-note").textContent = "Loading…";
  const records = [];
  let columns = [];
  // A day at one record a minute fits one answer; an answer that was cut says where to go on.
  let next = from.toISOString();
  while (next) {
    const data = await getJson(`/api/units/${encodeURIComponent(name)}/history?from=${next}` +
      `&to=${to.toISOString()}&step=${dayStepSeconds}`);
    columns = Array.isArray(data.columns) ? data.columns : [];
    records.push(...(Array.isArray(data.records) ? data.records : []));
    next = typeof data.next === "string" ? data.next : null;
  }
  if (name !== $("day-unit").value || day !== $("day-date").value) return;  // chosen anew meanwhile
  dayChart = dayChart || makeChart("day", "day-note");
  $("day-note").textContent = records.length ? `${records.length} records` : "(no records that day)";
  if (!dayChart) return;
  series.forEach((s, i) => {
    const column = columns.find((c) => c.key === trendKeys[s.field]);
    const dataset = dayChart.data.datasets[i];
    dataset.label = column ? `${column.key}${column.unit ? ` (${column.unit})` : ""}` : s.legend;
    if (column && column.unit) dayChart.options.scales[s.axis].title.text = column.unit;
    dataset.data = column
      ? records.filter((r) => typeof r[column.name] === "number")
        .map((r) => ({ x: Date.parse(r.time) / 1000, y: r[column.name] }))
      : [];
  });
  dayChart.options.scales.x.min = from.getTime() / 1000;
  dayChart.options.scales.x.max = to.getTime() / 1000;
  dayChart.update("none");
}

// Where the token is asked for: above everything else while reading takes one that was
// not typed yet, so no unit is shown before it; in the control form, for the writes,
// otherwise. One field, so a token typed to read is the one the writes send too.
function askForToken(toRead) {
  const home = toRead ? $("sign-in-token") : $("control-token");
  if ($("token-row").parentElement !== home) home.prepend($("token-row"));
  $("sign-in").hidden = !toRead;
  document.body.classList.toggle("needs-token", toRead);
}

async function refresh() {
  try {
    await refreshUnits();
    await refreshTrend();
    $("refresh").textContent = `Updated ${new Date().toLocaleTimeString()} · every ${refreshSeconds} s`;
    document.body.classList.remove("stale");
    askForToken(false);
  } catch (e) {
    if (e instanceof TokenNeeded) {
      $("refresh").textContent = "This gateway shows its units to token holders only: type your token in the " +
        `Token field below${e.message ? ` (${e.message})` : ""}.`;
      askForToken(true);
      return;
    }
    $("refresh").textContent = `Cannot reach the gateway (${e.message}); the values shown may be old.`;
    document.body.classList.add("stale");
  }
}

// Writes: the token goes in the Authorization header, and into sessionStorage only when
// "keep for this tab" is ticked.
function token() {
  const t = $("token").value.trim();
  if ($("keep-token").checked) sessionStorage.setItem(tokenKey, t);
  else sessionStorage.removeItem(tokenKey);
  return t;
}

// state: "good", "bad" or "waiting".
function showVerdict(text, state) {
  const v = $("verdict");
  v.textContent = text;
  v.className = `verdict-${state}`;
}

// For answers without an error text of their own.
const statusWords = {
  400: "bad request", 401: "wrong or missing token", 403: "not allowed", 404: "no such unit",
  413: "request too long", 503: "the unit cannot take it now", 504: "the unit's line is busy",
};

async function send(what, body) {
  const name = $("control-unit").value;
  const t = token();
  if (!name) return showVerdict("Choose a unit.", "bad");
  if (!t) return showVerdict("Type the token first.", "bad");
  showVerdict(`${what} for ${name}: waiting for the unit…`, "waiting");
  try {
    const response = await fetch(`/api/units/${encodeURIComponent(name)}/${what}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...authorization() },
      body: JSON.stringify(body),
      cache: "no-store",
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      const why = answer.error || statusWords[response.status] || "";
      return showVerdict(`${what} for ${name}: not carried out, HTTP ${response.status}${why ? ": " + why : ""}`, "bad");
    }
    const back = answer.read_back;
    const readBack = back === null || back === undefined
      ? "" : `; read back ${Array.isArray(back) ? back.join(", ") : formatValue(back)}`;
    const detail = answer.detail ? ` (${answer.detail})` : "";
    showVerdict(`${what} for ${name}: ${answer.verdict}${detail}${readBack}`, answer.verdict === "confirmed" ? "good" : "bad");
    refresh();
  } catch (e) {
    showVerdict(`${what} for ${name}: no answer from the gateway (${e.message})`, "bad");
  }
}

function start() {
  const kept = sessionStorage.getItem(tokenKey);
  if (kept) {
    $("token").value = kept;
    $("keep-token").checked = true;
  }
  $("control").addEventListener("submit", (event) => {
    event.preventDefault();
    const degrees = Number.parseFloat($("degrees").value);
    if (!Number.isFinite(degrees)) return showVerdict("Type the setpoint in degrees.", "bad");
    send("setpoint", { degrees });
  });
  $("power-on").addEventListener("click", () => send("power", { on: true }));
  // Switching a unit off stops its room's cooling: asked once more.
  $("power-off").addEventListener("click", () => {
    if (window.confirm(`Switch ${$("control-unit").value} off?`)) send("power", { on: false });
  });
  $("keep-token").addEventListener("change", () => {
    if (!$("keep-token").checked) sessionStorage.removeItem(tokenKey);
  });
  // A token typed where reading needs one shows the units at once.
  $("token").addEventListener("change", () => {
    if (document.body.classList.contains("needs-token")) refresh();
  });
  $("sign-in").addEventListener("submit", (event) => {
    event.preventDefault();
    refresh();
  });
  $("trend-unit").addEventListener("change", () => refreshTrend().catch(() => {}));
  $("day-date").value = localDay(new Date());
  $("day-form").addEventListener("submit", (event) => {
    event.preventDefault();
    showDay().catch((e) => {
      $("day-note").textContent = e instanceof TokenNeeded ? "(type your token above first)" : `(${e.message})`;
    });
  });
  // The next refresh is timed from the end of the last, so a slow gateway never gets a queue.
  const loop = () => refresh().finally(() => setTimeout(loop, refreshSeconds * 1000));
  loop();
}

start();
