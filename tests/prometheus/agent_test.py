#!/usr/bin/env python3
"""The Prometheus agent form of examples/, run with Debian's prometheus: two sites' agents
(examples/prometheus-agent.yml) scrape a gateway polling a simulated unit and write to
central stores over HTTPS (examples/prometheus-central.yml, examples/prometheus-web.yml,
with the flags their headers give). One site's link to the centre is cut for a while
and restored, while the other site goes on writing. The store as shipped, with its
out_of_order_time_window, then holds that site's series with no gap; the same store
without the window, shared the same way, holds a gap, and the agent counts the samples
it refused in prometheus_remote_storage_samples_failed_total.

A scale model: blocks of a minute where a real store has two hours, so that a cut of a
minute does what one of an hour would. Exits 77 without prometheus and openssl, except
under CI=true, where that fails.
usage: agent_test.py --examples DIR --rules FILE --gateway PROGRAM --simulator PROGRAM
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SCRAPE_S = 2       # the agents' scrape interval here (30 s in the example)
BLOCK = "1m"       # the stores' block length here (two hours by default)
CUT_S = 75         # how long the link stays cut: past half a block, what a store takes in order
SERIES = 'hr31vnt_unit_up{site="site-a",unit="room-a"}'
CENTRAL_URL = "https://central.example:9090/api/v1/write"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def unable(message):
    print(message)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def replaced(text, old, new):
    if old not in text:
        fail(f"the example no longer holds {old!r}")
    return text.replace(old, new)


def example_args(text):
    """The flags an example's header gives for /etc/default/prometheus."""
    found = re.search(r'^#\s+ARGS="([^"]*)"', text, re.M)
    if not found:
        fail("the example names no ARGS for /etc/default/prometheus")
    return found.group(1).split()


class Processes:
    """Programs started here, each in a session of its own, ended by their own ids."""

    def __init__(self, work):
        self.work = work
        self.running = {}
        self.started = []

    def start(self, name, argv):
        if name not in self.started:
            self.started.append(name)
        with open(os.path.join(self.work, name + ".log"), "a") as log:
            self.running[name] = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log,
                                                  start_new_session=True, text=True)
        return self.running[name]

    def ready_line(self, name, pattern, seconds=20):
        process = self.running[name]
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            found = re.match(pattern, line or "")
            if found:
                return found
            if process.poll() is not None:
                break
        fail(f"{name} did not start: {self.log_of(name)}")

    def stop(self, name):
        process = self.running.pop(name)
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def stop_all(self):
        # The latest started first: an agent stopped after its store would wait to flush.
        for name in reversed(self.started):
            if name in self.running:
                self.stop(name)

    def log_of(self, name):
        with open(os.path.join(self.work, name + ".log")) as f:
            return f.read()[-2000:]


def get(url, context=None):
    with urllib.request.urlopen(url, timeout=10, context=context) as answer:
        return answer.read().decode()


def wait_for(what, check, seconds, seen=lambda: ""):
    """Waits until CHECK holds; SEEN tells what the last look found, for the failure."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.5)
    fail(f"not within {seconds} s: {what}{seen()}")


def make_certificates(work):
    """A CA, and a certificate it signed for the central stores' 127.0.0.1."""
    def openssl(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True)
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in
                                  ("ca.key", "ca.crt", "central.key", "central.csr", "central.crt"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", ca_key, "-out", ca)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    extensions = os.path.join(work, "san.cnf")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", cert)
    return ca, key, cert


def main():
    parser = argparse.ArgumentParser()
    for option in ("--examples", "--rules", "--gateway", "--simulator"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    for program, package in (("prometheus", "prometheus"), ("openssl", "openssl"), ("socat", "socat")):
        if shutil.which(program) is None:
            unable(f"{program} is missing (Debian package {package})")

    work = tempfile.mkdtemp(prefix="hr31vnt-agent-")
    processes = Processes(work)
    try:
        run(args, work, processes)
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def run(args, work, processes):
    def example(name):
        with open(os.path.join(args.examples, name)) as f:
            return f.read()

    # A site: a simulated unit and the gateway polling it.
    processes.start("simulator", [args.simulator, "--tcp", "127.0.0.1:0", "--slaves", "1"])
    unit_port = processes.ready_line("simulator", r"ready tcp \S+ (\d+)").group(1)
    gateway_config = os.path.join(work, "gateway.json")
    with open(gateway_config, "w") as f:
        json.dump({"listen": "127.0.0.1:0", "lines": [{"name": "sim", "tcp": "127.0.0.1:" + unit_port,
                   "poll_interval_ms": 1000, "units": [{"name": "room-a", "slave": 1}]}]}, f)
    processes.start("gateway", [args.gateway, "--config", gateway_config])
    gateway_port = processes.ready_line("gateway", r"ready http \S+ (\d+)").group(1)

    # The central stores: "kept" as the example has it, "plain" without its window.
    ca, key, cert = make_certificates(work)
    tls = ssl.create_default_context(cafile=ca)
    central = example("prometheus-central.yml")
    central = replaced(central, "/usr/share/hr31vnt/prometheus/hr31vnt-rules.yml", args.rules)
    web = example("prometheus-web.yml")
    web = replaced(web, "/etc/prometheus/central.crt", cert)
    web = replaced(web, "/etc/prometheus/central.key", key)
    web_file = os.path.join(work, "web.yml")
    with open(web_file, "w") as f:
        f.write(web)
    stores = {}
    for name, text in (("kept", central), ("plain", replaced(central, "    out_of_order_time_window: 1d\n", ""))):
        config = os.path.join(work, f"central-{name}.yml")
        with open(config, "w") as f:
            f.write(text)
        port = free_port()
        flags = [a.replace("/etc/prometheus/web.yml", web_file) for a in example_args(central)]
        processes.start("central-" + name, ["prometheus", *flags, "--config.file=" + config,
                        "--storage.tsdb.path=" + os.path.join(work, "tsdb-" + name),
                        f"--web.listen-address=127.0.0.1:{port}",
                        "--storage.tsdb.min-block-duration=" + BLOCK,
                        "--storage.tsdb.max-block-duration=" + BLOCK])
        stores[name] = f"https://127.0.0.1:{port}"
    for name, url in stores.items():
        wait_for(f"the {name} store ready", lambda: get(url + "/-/ready", tls) is not None, 60)

    # Site a writes through a relay per store, its link to the centre; site b directly.
    relays = {name: free_port() for name in stores}

    def relay(name):
        port = urllib.parse.urlsplit(stores[name]).port
        processes.start("relay-" + name, ["socat", f"TCP-LISTEN:{relays[name]},bind=127.0.0.1,reuseaddr,fork",
                                          f"TCP:127.0.0.1:{port}"])
    for name in stores:
        relay(name)

    agent_text = example("prometheus-agent.yml")
    agent_text = replaced(agent_text, "scrape_interval: 30s", f"scrape_interval: {SCRAPE_S}s")
    agent_text = replaced(agent_text, "127.0.0.1:8031", "127.0.0.1:" + gateway_port)
    agent_text = replaced(agent_text, "/etc/prometheus/central-ca.crt", ca)
    header, endpoint = agent_text.split("remote_write:\n")
    replaced(endpoint, CENTRAL_URL, "")
    agents = {}
    for site in ("site-a", "site-b"):
        endpoints = "".join(
            endpoint.replace(CENTRAL_URL, (f"https://127.0.0.1:{relays[name]}" if site == "site-a"
                                           else stores[name]) + "/api/v1/write")
            for name in stores)
        config = os.path.join(work, f"agent-{site}.yml")
        with open(config, "w") as f:
            f.write(replaced(header, "site: site-a", "site: " + site) + "remote_write:\n" + endpoints)
        port = free_port()
        processes.start("agent-" + site, ["prometheus", *example_args(agent_text), "--config.file=" + config,
                        "--storage.agent.path=" + os.path.join(work, "agent-" + site),
                        f"--web.listen-address=127.0.0.1:{port}"])
        agents[site] = f"http://127.0.0.1:{port}"

    def samples(store, seconds):
        """The times of SERIES's samples in the store, over the last SECONDS."""
        query = urllib.parse.urlencode({"query": f"{SERIES}[{int(seconds)}s]"})
        answer = json.loads(get(f"{stores[store]}/api/v1/query?{query}", tls))
        result = answer["data"]["result"]
        return [float(t) for t, _ in result[0]["values"]] if result else []

    def agent_metric(name, store):
        """A figure of site a's agent for its remote write to STORE (through its relay)."""
        total = 0.0
        for line in get(agents["site-a"] + "/metrics").splitlines():
            if line.startswith(name + "{") and f"127.0.0.1:{relays[store]}/" in line:
                total += float(line.rsplit(" ", 1)[1])
        return total

    began = time.time()
    for name in stores:
        wait_for(f"site a's samples in the {name} store", lambda: samples(name, 60), 60)
    time.sleep(10)

    print(f"cutting site a's link to the centre for {CUT_S} s; site b writes on")
    cut = time.time()
    for name in stores:
        processes.stop("relay-" + name)
    time.sleep(CUT_S)
    for name in stores:
        relay(name)
    restored = time.time()
    print("link restored")

    # Caught up: the agent sends nothing more to either store, and the kept store has
    # samples from after the link came back.
    last = {}

    def caught_up():
        last["pending"] = {name: agent_metric("prometheus_remote_storage_samples_pending", name)
                           for name in stores}
        times = samples("kept", time.time() - began)
        last["latest"] = f"{times[-1] - restored:.1f} s after the link came back" if times else "none"
        return sum(last["pending"].values()) == 0 and times and times[-1] > restored + SCRAPE_S
    wait_for("site a's agent caught up", caught_up, 120,
             lambda: f" (last seen: samples pending {last.get('pending')}, the kept store's latest "
                     f"sample {last.get('latest')})")
    time.sleep(2 * SCRAPE_S)

    status = 0
    span = time.time() - began
    for name in stores:
        times = samples(name, span)
        gaps = [b - a for a, b in zip(times, times[1:])]
        widest = max(gaps) if gaps else float("inf")
        failed = agent_metric("prometheus_remote_storage_samples_failed_total", name)
        print(f"{name} store: {len(times)} samples of site a over {span:.0f} s, the widest gap "
              f"{widest:.1f} s; site a's agent counts {failed:.0f} samples failed")
        if name == "kept":
            if not times or times[0] > cut or times[-1] < restored or widest > 3 * SCRAPE_S:
                print("FAIL: the store as shipped has a gap in site a's series across the cut")
                status = 1
            if failed != 0:
                print("FAIL: site a's agent counts samples failed towards the store as shipped")
                status = 1
        else:
            if widest < CUT_S / 4 or failed == 0:
                print("FAIL: without out_of_order_time_window the shared store lost nothing: "
                      "the scale model does not show what the window is for")
                status = 1
    if status == 0:
        print("the agent form: no gap with the store as shipped")
    sys.exit(status)


if __name__ == "__main__":
    main()
