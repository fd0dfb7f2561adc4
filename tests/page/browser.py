#!/usr/bin/python3
"""Loads a page in headless Chromium and walks it through steps, over the DevTools
protocol on a pipe (--remote-debugging-pipe: NUL-separated JSON on file descriptors 3
and 4), so only the standard library is needed.

usage: browser.py --chromium PATH --url URL --screenshot FILE [--timeout SECONDS] STEP...
  STEP  wait:EXPRESSION  evaluates the JavaScript expression every 200 ms until its value
                         is truthy, then prints "wait N: VALUE" (VALUE as JSON)
        run:EXPRESSION   evaluates it once and prints "run N: VALUE"
Each line is printed as soon as its step is done, so a caller may act between steps.
Every exception the page throws is printed as "page error: TEXT", every breach of its
Content-Security-Policy that the console reports as "policy violation: TEXT". The screenshot of the
whole page is taken after the last step, or when a step fails. Exit status: 0 when every
step was done, 1 when a step timed out or failed, 2 for bad usage.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, chromium, user_data_dir):
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def wire_pipes():
            # Through copies: a pipe end may itself be 3 or 4, and dup2 onto itself would
            # leave it closed at exec.
            ends = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + user_data_dir,
                 "--window-size=1200,1000"]
        # Chromium's sandbox refuses to run as root; everyone else keeps it.
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self._process = subprocess.Popen([chromium, *flags, "about:blank"], preexec_fn=wire_pipes,
                                         close_fds=False, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._next_id = 0
        self._buffer = b""
        self.events = []
        self._session = None

    def _send(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self._session:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _receive(self):
        while b"\0" not in self._buffer:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        wanted = self._send(method, params, session)
        while True:
            message = self._receive()
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self._session = attached["sessionId"]
        self.call("Runtime.enable")
        self.call("Log.enable")
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(describe_exception(result["exceptionDetails"]))
        return result["result"].get("value")

    def page_errors(self):
        errors = [describe_exception(e["params"]["exceptionDetails"])
                  for e in self.events if e.get("method") == "Runtime.exceptionThrown"]
        self.events = [e for e in self.events if e.get("method") != "Runtime.exceptionThrown"]
        return errors

    def policy_violations(self):
        entries = [e["params"]["entry"] for e in self.events if e.get("method") == "Log.entryAdded"]
        self.events = [e for e in self.events if e.get("method") != "Log.entryAdded"]
        return [entry["text"] for entry in entries
                if entry.get("source") in ("security", "violation") or "Content Security Policy" in entry["text"]]

    def screenshot(self, path):
        height = self.evaluate("document.documentElement.scrollHeight") or 1000
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1200, "height": int(height), "deviceScaleFactor": 1, "mobile": False})
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


def describe_exception(details):
    exception = details.get("exception", {})
    return exception.get("description") or details.get("text", "an exception")


def say(line):
    print(line, flush=True)


def run_steps(browser, steps, timeout):
    for number, step in enumerate(steps, 1):
        kind, _, expression = step.partition(":")
        if kind == "run":
            say(f"run {number}: {json.dumps(browser.evaluate(expression), ensure_ascii=False)}")
        else:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    value = browser.evaluate(expression)
                except RuntimeError as e:  # e.g. the page's script has not run yet
                    value = f"an exception: {e}"
                    failed = True
                else:
                    failed = False
                if value and not failed:
                    break
                if time.monotonic() > deadline:
                    say(f"timeout {number}: last value {json.dumps(value, ensure_ascii=False)}")
                    report(browser)
                    return False
                time.sleep(0.2)
            say(f"wait {number}: {json.dumps(value, ensure_ascii=False)}")
        report(browser)
    return True


def report(browser):
    for error in browser.page_errors():
        say(f"page error: {error}")
    for violation in browser.policy_violations():
        say(f"policy violation: {violation}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("steps", nargs="+")
    args = parser.parse_args()
    for step in args.steps:
        if step.partition(":")[0] not in ("wait", "run"):
            parser.error(f"a step begins with wait: or run:, not {step!r}")

    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(args.chromium, profile)
        try:
            browser.open(args.url)
            done = run_steps(browser, args.steps, args.timeout)
        except RuntimeError as e:
            say(f"failed: {e}")
            done = False
        finally:
            try:
                browser.screenshot(args.screenshot)
                say(f"screenshot {args.screenshot}")
            except (RuntimeError, OSError) as e:
                say(f"no screenshot: {e}")
            browser.close()
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main())
