#!/usr/bin/python3
"""Judges a run of scripts/fleet-test from what it left in its work folder WORK:

  WORK/run.json               the run: sites, units, poll interval, the times of its
                              phases (epoch seconds), the cut site, the command
  WORK/records.jsonl          every message the subscriber got, mosquitto_sub -F %j
  WORK/sites/SITE/metrics     the site gateway's /metrics, read still before it stopped
  WORK/sites/SITE/sim.log     the site simulator's log (--verbose: every request)
  WORK/retained-nodeK.jsonl   the retained states, read afresh from node K

Prints one line a failure and a table of what each site delivered and what arrived;
exits 1 on any failure. With --measure, the table of a measuring run instead (the
gateways' /metrics at each phase's edges in WORK/sites/SITE/metrics.PHASE.from|to).
Standard library only."""

import collections
import datetime
import json
import os
import re
import sys

UTC = datetime.timezone.utc


def epoch_of_time(text):
    """The payload's "time", "2026-12-19T10:00:00.123Z", in epoch seconds."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=UTC).timestamp()


def epoch_of_arrival(text):
    """mosquitto_sub's "tst" (run with TZ=UTC): "2026-12-19T10:00:00.123456Z+0000"."""
    return datetime.datetime.strptime(text[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=UTC).timestamp()


def clock(epoch):
    return datetime.datetime.fromtimestamp(epoch, UTC).strftime("%H:%M:%S.%f")[:-3]


class Message:
    __slots__ = ("arrival", "topic", "payload", "retain", "site", "unit", "kind", "time", "document")

    def __init__(self, record, prefix):
        self.arrival = epoch_of_arrival(record["tst"])
        self.topic = record["topic"]
        self.payload = record.get("payload", "")
        self.retain = record.get("retain", 0)
        self.site = self.unit = self.kind = None
        self.time = None
        self.document = None
        levels = self.topic.split("/")
        if levels[0] != prefix or len(levels) < 3:
            return  # the run's own probes
        self.site = levels[1]
        rest = levels[2:]
        # PREFIX/SITE/gateway/CLIENT_ID/availability: the gateway's own, its last will.
        if len(rest) == 3 and rest[0] == "gateway" and rest[2] == "availability":
            self.kind = "availability"
            return
        self.unit = rest[0]
        what = rest[1:]
        if what in (["state"], ["result"], ["availability"]):
            self.kind = what[0]
        elif len(what) == 2 and what[0] == "alarm":
            self.kind = "alarm"
        elif len(what) == 2 and what[0] == "set":
            self.kind = "command"  # the operator's, and the gateway's clearing of it
        if self.kind in ("state", "result") and self.payload:
            try:
                self.document = json.loads(self.payload)
            except ValueError:
                self.document = None
            if isinstance(self.document, dict) and isinstance(self.document.get("time"), str):
                try:
                    self.time = epoch_of_time(self.document["time"])
                except ValueError:
                    self.time = None


def read_records(path, prefix):
    messages = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                messages.append(Message(json.loads(line), prefix))
            except (ValueError, KeyError) as e:
                raise SystemExit(f"{path}:{number}: not a record of mosquitto_sub -F %j: {e}")
    return messages


def read_metrics(path):
    """The samples of a /metrics text: {"name{labels}": value}."""
    samples = {}
    if not os.path.exists(path):
        return samples
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            series, _, value = line.rstrip("\n").rpartition(" ")
            try:
                samples[series] = float(value)
            except ValueError:
                pass
    return samples


# hr31vnt-sim --verbose: "hr31vnt-sim: unit 2: cycle 7: write to register 1",
# "... write of 2 registers from 20", and broadcasts, which reach every unit.
UNIT_WRITE = re.compile(r"^hr31vnt-sim: unit (\d+): cycle \d+: write\b")
BROADCAST_WRITE = re.compile(r"^hr31vnt-sim: broadcast write\b")


def sim_writes(path):
    """The writes a simulator logged: {slave: count}, broadcasts under 0."""
    writes = collections.Counter()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = UNIT_WRITE.match(line)
            if m:
                writes[int(m.group(1))] += 1
            elif BROADCAST_WRITE.match(line):
                writes[0] += 1
    return writes


def main(work):
    with open(os.path.join(work, "run.json"), encoding="utf-8") as f:
        run = json.load(f)
    prefix = run["prefix"]
    sites = run["sites"]
    units = run["units"]
    gap_limit = run["gap_intervals"] * run["poll_ms"] / 1000.0
    live_limit = run["live_s"]
    failures = []

    def fail(text):
        failures.append(text)

    messages = read_records(os.path.join(work, "records.jsonl"), prefix)

    # Each state and result once: a QoS 1 message may come twice, with the same "time".
    distinct = collections.OrderedDict()
    raw = collections.Counter()
    for m in messages:
        if m.site is None or m.kind is None:
            continue
        raw[(m.site, m.kind)] += 1
        if m.kind in ("state", "result"):
            key = (m.topic, m.time if m.time is not None else m.payload)
            distinct.setdefault(key, m)
    firsts = list(distinct.values())
    untimed = [m for m in firsts if m.time is None]
    for m in untimed[:5]:
        fail(f"{m.topic}: a {m.kind} without its \"time\" (arrived {clock(m.arrival)})")
    if len(untimed) > 5:
        fail(f"{len(untimed) - 5} more states and results without their \"time\"")

    # What each gateway delivered against what arrived.
    kinds = ("state", "alarm", "availability", "result")
    table = []
    for site in sites:
        samples = read_metrics(os.path.join(work, "sites", site, "metrics"))
        row = [site]
        for kind in kinds:
            delivered = samples.get(f'hr31vnt_mqtt_delivered_total{{kind="{kind}"}}')
            if kind in ("state", "result"):
                arrived = sum(1 for m in firsts if m.site == site and m.kind == kind)
            else:
                arrived = raw[(site, kind)]
            row.append(f"{arrived}/{'-' if delivered is None else int(delivered)}")
            if delivered is None:
                fail(f"{site}: its /metrics has no hr31vnt_mqtt_delivered_total{{kind=\"{kind}\"}}")
            elif kind in ("state", "result") and arrived != delivered:
                fail(f"{site}: {kind}: the subscriber got {arrived} distinct messages, "
                     f"the gateway delivered {int(delivered)}")
            elif kind in ("alarm", "availability") and arrived < delivered:
                # Neither carries a time, so repeats cannot be told apart: every delivered
                # one must have come at least.
                fail(f"{site}: {kind}: the subscriber got {arrived} messages, fewer than the "
                     f"{int(delivered)} the gateway delivered")
        table.append(row)

    # Every unit's states: in order of their time, and no gap over the whole run.
    started, frozen = run["start"], run["frozen"]
    cut_from, cut_to = run["cut_from"], run["cut_to"]
    states = collections.defaultdict(list)
    lateness = []  # of the other sites' states of the cut's time: arrival less time
    for m in firsts:
        if m.kind == "state":
            states[(m.site, m.unit)].append(m)
    for site in sites:
        for unit in units:
            got = states.get((site, unit), [])
            name = f"{prefix}/{site}/{unit}/state"
            if not got:
                fail(f"{name}: no state arrived")
                continue
            when = [m.time if m.time is not None else m.arrival for m in got]
            out_of_order = [i for i in range(1, len(when)) if when[i] <= when[i - 1]]
            if out_of_order:
                i = out_of_order[0]
                fail(f"{name}: {len(out_of_order)} states out of order, the first of time "
                     f"{clock(when[i])} after {clock(when[i - 1])}")
            ordered = sorted(when)
            gaps = [(b - a, a) for a, b in zip(ordered, ordered[1:]) if b - a > gap_limit]
            if gaps:
                longest, at = max(gaps)
                fail(f"{name}: {len(gaps)} gaps over {gap_limit:g} s between states' times, "
                     f"the longest {longest:.1f} s from {clock(at)}")
            if ordered[0] > started + gap_limit:
                fail(f"{name}: its first state is of {clock(ordered[0])}, after the run "
                     f"began at {clock(started)}")
            if ordered[-1] < frozen - gap_limit:
                fail(f"{name}: its last state is of {clock(ordered[-1])}, before the units "
                     f"froze at {clock(frozen)}")
            # The other sites went on live while one site was cut off: each state of
            # the cut's time came within the limit of its time. The cluster itself may
            # hold every site's messages a few seconds (a node catching up); the cut
            # site's come a minute late.
            if site != run["cut_site"]:
                of_cut = [m for m in got if m.time is not None and cut_from <= m.time <= cut_to]
                late = [m.arrival - m.time for m in of_cut if m.arrival - m.time > live_limit]
                if late:
                    fail(f"{name}: {len(late)} states of the time {run['cut_site']} was cut off "
                         f"came over {live_limit:g} s after their time, the latest {max(late):.1f} s")
                lateness.extend(m.arrival - m.time for m in of_cut)

    # The cut site: what it saw during the cut came after, with the cut's own times.
    cut = run["cut_site"]
    replayed = []
    for unit in units:
        got = states.get((cut, unit), [])
        of_cut = [m for m in got if m.time is not None and cut_from <= m.time <= cut_to]
        if not of_cut:
            fail(f"{prefix}/{cut}/{unit}/state: no state of the {cut_to - cut_from:.0f} s its "
                 f"link was cut")
        replayed += [m for m in of_cut if m.arrival > cut_to]
    cut_summary = ""
    if replayed:
        first = min(m.arrival for m in replayed)
        last = max(m.arrival for m in replayed)
        sent = sum(1 for m in messages if m.site == cut and first <= m.arrival <= last)
        cut_summary = (f"{cut}: {len(replayed)} states of its {cut_to - cut_from:.0f} s cut off "
                       f"came {first - cut_to:.1f} s to {last - cut_to:.1f} s after its link was "
                       f"back, {sent} messages in {last - first:.1f} s")
    if lateness:
        lateness.sort()
        cut_summary += (f"\nthe other sites meanwhile: {len(lateness)} states, from their time "
                        f"to the subscriber {lateness[len(lateness) // 2] * 1000:.0f} ms (median), "
                        f"{lateness[-1]:.1f} s at most")

    # The retained state on every node: the last one by time.
    last = {}
    for (site, unit), got in states.items():
        last[(site, unit)] = max(got, key=lambda m: (m.time if m.time is not None else m.arrival))
    for k in (1, 2, 3):
        path = os.path.join(work, f"retained-node{k}.jsonl")
        retained = {}
        for m in read_records(path, prefix) if os.path.exists(path) else []:
            if m.kind == "state" and m.retain:
                retained[(m.site, m.unit)] = m
        missing, stale = [], []
        for site in sites:
            for unit in units:
                name = f"{prefix}/{site}/{unit}/state"
                r = retained.get((site, unit))
                want = last.get((site, unit))
                if r is None:
                    missing.append(name)
                elif want is not None and r.payload != want.payload:
                    have = r.document.get("time") if isinstance(r.document, dict) else None
                    stale.append(f"{name} (retained of {have}, the last of "
                                 f"{want.document.get('time') if want.document else None})")
        if missing:
            fail(f"node {k}: {len(missing)} of {len(sites) * len(units)} retained states missing, "
                 f"such as {missing[0]}")
        if stale:
            fail(f"node {k}: {len(stale)} retained states are not the last the subscriber saw, "
                 f"such as {stale[0]}")

    # The command reached its unit alone, once, and its result came once, confirmed.
    command = run["command"]
    slave = command["slave"]
    for site in sites:
        writes = sim_writes(os.path.join(work, "sites", site, "sim.log"))
        for unit_slave, count in sorted(writes.items()):
            target = unit_slave == slave and site == command["site"]
            if target and count != 1:
                fail(f"{site}: unit {unit_slave} got {count} writes, not one")
            elif not target:
                who = "broadcast writes" if unit_slave == 0 else f"writes to unit {unit_slave}"
                fail(f"{site}: {count} {who}; only {command['site']}'s unit {slave} was to get one")
        if site == command["site"] and writes[slave] == 0:
            fail(f"{site}: the simulator logged no write to unit {slave} ({command['unit']})")
    results = [m for m in firsts if m.kind == "result"]
    wanted = f"{prefix}/{command['site']}/{command['unit']}/result"
    for m in results:
        if m.topic != wanted:
            fail(f"{m.topic}: a result, though the only command went to {command['site']}/{command['unit']}")
    mine = [m for m in results if m.topic == wanted]
    if len(mine) != 1:
        fail(f"{wanted}: {len(mine)} results, not one")
    for m in mine:
        doc = m.document if isinstance(m.document, dict) else {}
        if doc.get("verdict") != command["confirmed"]:
            fail(f"{wanted}: verdict {doc.get('verdict')!r}, not {command['confirmed']!r} "
                 f"(detail: {doc.get('detail')!r})")
        if doc.get("command") != command["what"] or doc.get("payload") != command["payload"]:
            fail(f"{wanted}: the result of {doc.get('command')!r} {doc.get('payload')!r}, not of "
                 f"{command['what']!r} {command['payload']!r}")

    print("arrived/delivered  " + "  ".join(f"{k:>14}" for k in kinds))
    for row in table:
        print(f"{row[0]:>17}  " + "  ".join(f"{c:>14}" for c in row[1:]))
    print(f"{len(messages)} records, {len(firsts)} distinct states and results")
    if cut_summary:
        print(cut_summary)
    for text in failures:
        print("FAIL: " + text)
    return 1 if failures else 0


def nearest_rank(ordered, percent):
    """The value at that percentile of an ordered list (nearest rank)."""
    if not ordered:
        return float("nan")
    return ordered[max(0, -(-len(ordered) * percent // 100) - 1)]


def sum_of(samples, name):
    """The sum of every series of metric `name` ("name" or "name{...}")."""
    return sum(v for k, v in samples.items() if k == name or k.startswith(name + "{"))


def measure(work):
    """The table of a measuring run (--measure): for each phase, what the gateways made
    and had acknowledged, what the subscriber got, and how late the states came."""
    with open(os.path.join(work, "run.json"), encoding="utf-8") as f:
        run = json.load(f)
    messages = read_records(os.path.join(work, "records.jsonl"), run["prefix"])
    header = ("phase", "cycles/s", "acked/s", "received/s", "states/s", "latency p50",
              "p99", "max", "outbox at end", "dropped full")
    rows = []
    for name, title in run["phases"]:
        begin, end = run[name + "_from"], run[name + "_to"]
        seconds = end - begin
        got = [m for m in messages if m.site is not None and begin <= m.arrival < end]
        latencies = sorted(m.arrival - m.time for m in got if m.kind == "state" and m.time is not None)
        made = acked = waiting = dropped = 0.0
        for site in run["sites"]:
            before = read_metrics(os.path.join(work, "sites", site, f"metrics.{name}.from"))
            after = read_metrics(os.path.join(work, "sites", site, f"metrics.{name}.to"))
            if not before or not after:
                raise SystemExit(f"{site}: no /metrics read at the edges of \"{title}\"")
            made += sum_of(after, "hr31vnt_completed_cycles_total") - sum_of(before, "hr31vnt_completed_cycles_total")
            acked += sum_of(after, "hr31vnt_mqtt_delivered_total") - sum_of(before, "hr31vnt_mqtt_delivered_total")
            waiting += sum_of(after, "hr31vnt_mqtt_outbox_messages")
            dropped += (after.get('hr31vnt_mqtt_outbox_dropped_total{reason="full"}', 0) -
                        before.get('hr31vnt_mqtt_outbox_dropped_total{reason="full"}', 0))
        rows.append((title, f"{made / seconds:.0f}", f"{acked / seconds:.0f}", f"{len(got) / seconds:.0f}",
                     f"{len(latencies) / seconds:.0f}",
                     f"{nearest_rank(latencies, 50) * 1000:.0f} ms", f"{nearest_rank(latencies, 99) * 1000:.0f} ms",
                     f"{latencies[-1] * 1000:.0f} ms" if latencies else "-", f"{waiting:.0f}", f"{dropped:.0f}"))
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print(f"{len(run['sites'])} sites of {len(run['units'])} units; cycles/s: completed polling cycles "
          "(a state each), acked/s: messages the brokers acknowledged (hr31vnt_mqtt_delivered_total), "
          "received/s: every message the subscriber got, states/s and latency: the states among them, "
          "from their \"time\" to their arrival")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--measure":
        sys.exit(measure(sys.argv[2]))
    if len(sys.argv) != 2:
        raise SystemExit("usage: fleet-check.py [--measure] WORK")
    sys.exit(main(sys.argv[1]))
