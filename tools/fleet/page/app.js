// The fleet's page: every site from /api/sites, the troubled first, refreshed every two
// seconds; a site chosen shows all of its units from /api/sites/SITE.
"use strict";

const refreshMs = 2000;
let chosen = null;

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function ageText(seconds) {
  if (seconds === null) return "none";
  if (seconds < 90) return `${Math.round(seconds)} s ago`;
  if (seconds < 5400) return `${Math.round(seconds / 60)} min ago`;
  return `${(seconds / 3600).toFixed(1)} h ago`;
}

// A unit as a chip: its name, its state when it is not online, its alarms by name.
function unitChip(unit) {
  const chip = element("span", `unit state-${unit.state}${unit.alarms.length ? " alarmed" : ""}`);
  chip.dataset.unit = unit.name;
  chip.append(element("span", "name", unit.name));
  if (unit.state !== "online") chip.append(element("span", "state", unit.state.replace("_", " ")));
  for (const alarm of unit.alarms) chip.append(element("span", "alarm", alarm));
  return chip;
}

// How troubled a site is: the higher, the earlier it is listed.
function trouble(site) {
  const c = site.counts;
  return (site.quiet ? 1e6 : 0) + c.offline * 1000 + c.stale * 100 + c.never_seen * 10 + c.alarmed;
}

function siteRow(site) {
  const row = element("tr", site.quiet ? "quiet" : "");
  row.dataset.site = site.name;
  const name = element("th");
  name.scope = "row";
  const link = element("a", "", site.name);
  link.href = `#${encodeURIComponent(site.name)}`;
  link.addEventListener("click", (event) => {
    event.preventDefault();
    chosen = site.name;
    showSite();
  });
  name.append(link);
  row.append(name);

  const latest = element("td", "latest");
  latest.append(element("span", "", ageText(site.last_message_age)));
  if (site.quiet) latest.append(element("span", "quiet-note", site.quiet_since ? `quiet since ${site.quiet_since}` : "never heard from"));
  row.append(latest);

  const c = site.counts;
  const counts = [`${c.online}/${c.total} online`];
  for (const state of ["offline", "stale", "never_seen"]) if (c[state]) counts.push(`${c[state]} ${state.replace("_", " ")}`);
  if (c.alarmed) counts.push(`${c.alarmed} alarmed (${site.standing_alarms} ${site.standing_alarms === 1 ? "alarm" : "alarms"})`);
  row.append(element("td", "counts", counts.join(", ")));

  const n = site.numbering;
  const numbers = element("td", n.unaccounted ? "numbering lost" : "numbering", `${n.received} taken`);
  if (n.missing) numbers.append(element("span", "missing", `${n.missing} missing${n.open.length ? ": " + n.open.slice(0, 4).join(", ") : ""}`));
  if (n.unaccounted) numbers.append(element("span", "missing", `${n.unaccounted} not dropped by the site`));
  if (n.duplicates) numbers.append(element("span", "", `${n.duplicates} duplicates`));
  row.append(numbers);

  const troubled = element("td", "troubled");
  for (const unit of site.troubled) troubled.append(unitChip(unit));
  row.append(troubled);
  return row;
}

async function showSite() {
  const section = document.getElementById("site-section");
  if (!chosen) return;
  const answer = await fetch(`/api/sites/${encodeURIComponent(chosen)}`);
  if (!answer.ok) return;
  const site = await answer.json();
  document.getElementById("site-heading").textContent = `Site ${site.name}: every unit`;
  const list = document.getElementById("site-units");
  list.replaceChildren(...site.units.map((unit) => {
    const chip = unitChip(unit);
    chip.append(element("span", "age", unit.data_age === null ? "no state" : `state ${ageText(unit.data_age)}`));
    return chip;
  }));
  section.hidden = false;
}

async function refresh() {
  const status = document.getElementById("refresh");
  try {
    const answer = await fetch("/api/sites");
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const fleet = await answer.json();
    const t = fleet.totals;
    document.getElementById("totals").textContent = t.sites === undefined ? "No site yet." :
      `${t.sites} sites, ${t.quiet} quiet; ${t.total} units: ${t.online} online, ${t.offline} offline, ` +
      `${t.stale} stale, ${t.never_seen} never seen; ${t.alarmed} alarmed.`;
    const sites = fleet.sites.slice().sort((a, b) => trouble(b) - trouble(a) || a.name.localeCompare(b.name));
    document.querySelector("#sites tbody").replaceChildren(...sites.map(siteRow));
    await showSite();
    status.textContent = `As of ${fleet.time}`;
    document.body.classList.remove("stale");
  } catch (error) {
    status.textContent = `The centre does not answer (${error.message}): showing what it said last.`;
    document.body.classList.add("stale");
  }
}

refresh();
setInterval(refresh, refreshMs);
