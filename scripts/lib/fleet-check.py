#!/usr/bin/python3
"""Judges a run of scripts/fleet-test from what it left in its work folder WORK:

  WORK/run.json                 the run: sites, units, poll interval, the times of its
                                phases (epoch seconds), the cut site, the command
  WORK/records.jsonl            every message the subscriber got, mosquitto_sub -F %j
  WORK/sites/SITE/metrics       the site gateway's /metrics, read still before it stopped
  WORK/sites/SITE/requests.log  the site simulator's request log (--request-log)
  WORK/retained-nodeK.jsonl     the retained states, read afresh from node K

Prints a table of what each site delivered and what arrived, then runs the checks, each
a function holding one rule (the comment above it), and prints a line for each failure,
named by its check; exits 1 on any failure. With --measure, the table of a measuring run
instead (the gateways' /metrics at each phase's edges in
WORK/sites/SITE/metrics.PHASE.from|to). Standard library only."""

import collections
import datetime
import json
import os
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


# The Modbus function codes that write registers: write single register, write multiple
# registers.
WRITE_FUNCTIONS = {6, 16}


def sim_writes(path):
    """The writes a simulator received, from its request log (hr31vnt-sim --request-log:
    "TIME ADDRESS FUNCTION FIRST COUNT VALUES" a line): {address: count}, broadcasts
    under 0."""
    writes = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if len(fields) != 6 or not fields[1].isdigit() or not fields[2].isdigit():
                raise SystemExit(f"{path}:{number}: not a line of hr31vnt-sim --request-log: {line!r}")
            if int(fields[2]) in WRITE_FUNCTIONS:
                writes[int(fields[1])] += 1
    return writes


# The verdict of a write that took, as the README ("A write's verdict") and
# hr31vnt-gateway --help document it: expected as written there.
CONFIRMED = "confirmed"

# The kinds of message a gateway counts in hr31vnt_mqtt_delivered_total, in the table's
# order; states and results carry their time, so that a repeat can be told apart.
KINDS = ("state", "alarm", "availability", "result")
TIMED_KINDS = ("state", "result")


class Records:
    """What a run left, read once: its settings and marks (run.json), every message the
    subscriber got, each state and result once, and each unit's states."""

    def __init__(self, work):
        self.work = work
        with open(os.path.join(work, "run.json"), encoding="utf-8") as f:
            self.run = json.load(f)
        self.prefix = self.run["prefix"]
        self.sites = self.run["sites"]
        self.units = self.run["units"]
        self.cut_site = self.run["cut_site"]
        self.cut_from, self.cut_to = self.run["cut_from"], self.run["cut_to"]
        self.gap_limit = self.run["gap_intervals"] * self.run["poll_ms"] / 1000.0
        self.messages = read_records(os.path.join(work, "records.jsonl"), self.prefix)
        # Each state and result once: a QoS 1 message may come twice, with the same "time".
        distinct = collections.OrderedDict()
        self.raw = collections.Counter()
        for m in self.messages:
            if m.site is None or m.kind is None:
                continue
            self.raw[(m.site, m.kind)] += 1
            if m.kind in TIMED_KINDS:
                distinct.setdefault((m.topic, m.time if m.time is not None else m.payload), m)
        self.firsts = list(distinct.values())
        self.states = collections.defaultdict(list)
        for m in self.firsts:
            if m.kind == "state":
                self.states[(m.site, m.unit)].append(m)

    def site_file(self, site, name):
        return os.path.join(self.work, "sites", site, name)

    def arrived(self, site, kind):
        """Distinct messages of a timed kind, every message of the others."""
        if kind in TIMED_KINDS:
            return sum(1 for m in self.firsts if m.site == site and m.kind == kind)
        return self.raw[(site, kind)]

    def delivered(self, site):
        """The gateway's hr31vnt_mqtt_delivered_total by kind, read still at the end."""
        samples = read_metrics(self.site_file(site, "metrics"))
        return {kind: samples.get(f'hr31vnt_mqtt_delivered_total{{kind="{kind}"}}') for kind in KINDS}

    def of_cut(self, messages):
        """Those whose time falls within the cut."""
        return [m for m in messages if m.time is not None and self.cut_from <= m.time <= self.cut_to]

    def unit_state_topics(self):
        """(site, unit, its state topic) of every unit of the fleet."""
        for site in self.sites:
            for unit in self.units:
                yield site, unit, f"{self.prefix}/{site}/{unit}/state"


# Every state and result carries its "time" (the checks below order and match by it).
def check_timed(r):
    untimed = [m for m in r.firsts if m.time is None]
    for m in untimed[:5]:
        yield f"{m.topic}: a {m.kind} without its \"time\" (arrived {clock(m.arrival)})"
    if len(untimed) > 5:
        yield f"{len(untimed) - 5} more states and results without their \"time\""


# Nothing lost: each site's distinct states and results are what its gateway counted as
# delivered; alarms and availability, which carry no time and so cannot be told from
# their repeats, at least as many.
def check_delivered_arrived(r):
    for site in r.sites:
        delivered = r.delivered(site)
        for kind in KINDS:
            count, arrived = delivered[kind], r.arrived(site, kind)
            if count is None:
                yield f"{site}: its /metrics has no hr31vnt_mqtt_delivered_total{{kind=\"{kind}\"}}"
            elif kind in TIMED_KINDS and arrived != count:
                yield (f"{site}: {kind}: the subscriber got {arrived} distinct messages, "
                       f"the gateway delivered {int(count)}")
            elif kind not in TIMED_KINDS and arrived < count:
                yield (f"{site}: {kind}: the subscriber got {arrived} messages, fewer than the "
                       f"{int(count)} the gateway delivered")


# Every unit's states come in order of their time, with no gap over the limit (the
# gap_intervals poll intervals) from the run's start to the units' freezing.
def check_states_in_order(r):
    started, frozen, limit = r.run["start"], r.run["frozen"], r.gap_limit
    for site, unit, name in r.unit_state_topics():
        got = r.states.get((site, unit), [])
        if not got:
            yield f"{name}: no state arrived"
            continue
        when = [m.time if m.time is not None else m.arrival for m in got]
        out_of_order = [i for i in range(1, len(when)) if when[i] <= when[i - 1]]
        if out_of_order:
            i = out_of_order[0]
            yield (f"{name}: {len(out_of_order)} states out of order, the first of time "
                   f"{clock(when[i])} after {clock(when[i - 1])}")
        ordered = sorted(when)
        gaps = [(b - a, a) for a, b in zip(ordered, ordered[1:]) if b - a > limit]
        if gaps:
            longest, at = max(gaps)
            yield (f"{name}: {len(gaps)} gaps over {limit:g} s between states' times, "
                   f"the longest {longest:.1f} s from {clock(at)}")
        if ordered[0] > started + limit:
            yield f"{name}: its first state is of {clock(ordered[0])}, after the run began at {clock(started)}"
        if ordered[-1] < frozen - limit:
            yield f"{name}: its last state is of {clock(ordered[-1])}, before the units froze at {clock(frozen)}"


# The other sites go on live while one site is cut off: each of their states of the
# cut's time arrives within live_s of its time. The cluster itself may hold every site's
# messages a few seconds (a node catching up); the cut site's come a minute late.
def check_others_live_through_cut(r):
    limit = r.run["live_s"]
    for site, unit, name in r.unit_state_topics():
        if site == r.cut_site:
            continue
        late = [m.arrival - m.time for m in r.of_cut(r.states.get((site, unit), []))
                if m.arrival - m.time > limit]
        if late:
            yield (f"{name}: {len(late)} states of the time {r.cut_site} was cut off came over "
                   f"{limit:g} s after their time, the latest {max(late):.1f} s")


# The cut site's units went on while cut off: states of the cut's own times arrived.
def check_cut_site_replayed(r):
    for unit in r.units:
        if not r.of_cut(r.states.get((r.cut_site, unit), [])):
            yield (f"{r.prefix}/{r.cut_site}/{unit}/state: no state of the "
                   f"{r.cut_to - r.cut_from:.0f} s its link was cut")


# Every node retains each unit's last state: the one of the latest time the subscriber saw.
def check_retained_last(r):
    last = {key: max(got, key=lambda m: (m.time if m.time is not None else m.arrival))
            for key, got in r.states.items()}
    for k in (1, 2, 3):
        path = os.path.join(r.work, f"retained-node{k}.jsonl")
        retained = {}
        for m in read_records(path, r.prefix) if os.path.exists(path) else []:
            if m.kind == "state" and m.retain:
                retained[(m.site, m.unit)] = m
        missing, stale = [], []
        for site, unit, name in r.unit_state_topics():
            have, want = retained.get((site, unit)), last.get((site, unit))
            if have is None:
                missing.append(name)
            elif want is not None and have.payload != want.payload:
                have_time = have.document.get("time") if isinstance(have.document, dict) else None
                want_time = want.document.get("time") if want.document else None
                stale.append(f"{name} (retained of {have_time}, the last of {want_time})")
        if missing:
            yield (f"node {k}: {len(missing)} of {len(r.sites) * len(r.units)} retained states "
                   f"missing, such as {missing[0]}")
        if stale:
            yield f"node {k}: {len(stale)} retained states are not the last the subscriber saw, such as {stale[0]}"


# The command is written once, to its unit alone: no other unit of any site, and no
# broadcast, receives a write (the simulators' request logs).
def check_command_written_once(r):
    command = r.run["command"]
    slave = command["slave"]
    for site in r.sites:
        writes = sim_writes(r.site_file(site, "requests.log"))
        for address, count in sorted(writes.items()):
            target = address == slave and site == command["site"]
            if target and count != 1:
                yield f"{site}: unit {address} got {count} writes, not one"
            elif not target:
                who = "broadcast writes" if address == 0 else f"writes to unit {address}"
                yield f"{site}: {count} {who}; only {command['site']}'s unit {slave} was to get one"
        if site == command["site"] and writes[slave] == 0:
            yield f"{site}: the simulator received no write to unit {slave} ({command['unit']})"


# The command has one result, on its own unit's topic alone, confirmed, and of that
# command and payload.
def check_one_confirmed_result(r):
    command = r.run["command"]
    wanted = f"{r.prefix}/{command['site']}/{command['unit']}/result"
    results = [m for m in r.firsts if m.kind == "result"]
    for m in results:
        if m.topic != wanted:
            yield f"{m.topic}: a result, though the only command went to {command['site']}/{command['unit']}"
    mine = [m for m in results if m.topic == wanted]
    if len(mine) != 1:
        yield f"{wanted}: {len(mine)} results, not one"
    for m in mine:
        doc = m.document if isinstance(m.document, dict) else {}
        if doc.get("verdict") != CONFIRMED:
            yield (f"{wanted}: verdict {doc.get('verdict')!r}, not {CONFIRMED!r} "
                   f"(detail: {doc.get('detail')!r})")
        if doc.get("command") != command["what"] or doc.get("payload") != command["payload"]:
            yield (f"{wanted}: the result of {doc.get('command')!r} {doc.get('payload')!r}, not of "
                   f"{command['what']!r} {command['payload']!r}")


CHECKS = (check_timed, check_delivered_arrived, check_states_in_order, check_others_live_through_cut,
          check_cut_site_replayed, check_retained_last, check_command_written_once,
          check_one_confirmed_result)


def report(r):
    """What each site delivered and what arrived; how the cut site's outage came after it,
    and how late the other sites' states came meanwhile."""
    print("arrived/delivered  " + "  ".join(f"{k:>14}" for k in KINDS))
    for site in r.sites:
        delivered = r.delivered(site)
        cells = [f"{r.arrived(site, k)}/{'-' if delivered[k] is None else int(delivered[k])}" for k in KINDS]
        print(f"{site:>17}  " + "  ".join(f"{c:>14}" for c in cells))
    print(f"{len(r.messages)} records, {len(r.firsts)} distinct states and results")
    cut = r.cut_site
    replayed = [m for unit in r.units for m in r.of_cut(r.states.get((cut, unit), [])) if m.arrival > r.cut_to]
    if replayed:
        first = min(m.arrival for m in replayed)
        last = max(m.arrival for m in replayed)
        sent = sum(1 for m in r.messages if m.site == cut and first <= m.arrival <= last)
        print(f"{cut}: {len(replayed)} states of its {r.cut_to - r.cut_from:.0f} s cut off came "
              f"{first - r.cut_to:.1f} s to {last - r.cut_to:.1f} s after its link was back, "
              f"{sent} messages in {last - first:.1f} s")
    lateness = sorted(m.arrival - m.time for site, unit, _ in r.unit_state_topics() if site != cut
                      for m in r.of_cut(r.states.get((site, unit), [])))
    if lateness:
        print(f"the other sites meanwhile: {len(lateness)} states, from their time to the subscriber "
              f"{lateness[len(lateness) // 2] * 1000:.0f} ms (median), {lateness[-1]:.1f} s at most")


def main(work):
    r = Records(work)
    report(r)
    failed = 0
    for check in CHECKS:
        name = check.__name__[len("check_"):]
        for text in check(r):
            print(f"FAIL: {name}: {text}")
            failed += 1
    print(f"{len(CHECKS)} checks, {failed} failures" if failed else f"{len(CHECKS)} checks passed")
    return 1 if failed else 0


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
