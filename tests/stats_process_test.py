#!/usr/bin/env python3
"""The operator's view through the real executable against the simulated service.

    stats_process_test.py SIDECAR FAKESERVICE SCHEMA HOST_PY

A scripted mix (a pairing, texts in and replies out, a failed send, an
undecryptable message, a dropped connection), then the `stats` record and the
scraped /metrics text are checked against what happened, number by number;
the exposition is parsed with prometheus_client's own parser. Also: a
non-loopback address is refused without the opt-in, and the endpoint's
answers to bad requests and to too many connections.
"""

import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

SIDECAR, FAKESERVICE, SCHEMA, HOST = sys.argv[1:5]


def load_host():
    sys.dont_write_bytecode = True
    found = importlib.util.spec_from_file_location("example_host", HOST)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


host = load_host()

COUNTERS = {
    "messagesReceived": "ravenwire_bot_messages_received",
    "messagesDelivered": "ravenwire_bot_messages_delivered",
    "messagesUndecryptable": "ravenwire_bot_messages_undecryptable",
    "messagesSent": "ravenwire_bot_messages_sent",
    "sendFailures": "ravenwire_bot_send_failures",
    "retryReceiptsSent": "ravenwire_bot_retry_receipts_sent",
    "retryReceiptsAnswered": "ravenwire_bot_retry_receipts_answered",
    "reconnects": "ravenwire_bot_reconnects",
}


def scrape(port, path="/metrics", method="GET"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def families(text):
    return {f.name: f for f in text_string_to_metric_families(text)}


def bot_value(fams, family, bot_id, sample_suffix="", **labels):
    for s in fams[family].samples:
        if s.name == family + sample_suffix and s.labels.get("bot") == str(bot_id) and all(
                s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return None


class Stack:
    """The simulated service with its phone and contact, and the sidecar."""

    def __init__(self, extra=()):
        self.workdir = tempfile.mkdtemp(prefix="rw-stats-")
        self.fake, ready = host.start_fakeservice(FAKESERVICE)
        self.stderr_path = os.path.join(self.workdir, "stderr")
        self.stderr = open(self.stderr_path, "wb")
        argv = [SIDECAR, "--serve", "--database", os.path.join(self.workdir, "auth.db"),
                "--chat-url", ready["chatUrl"], "--noise-root-key", ready["noiseRootKey"], *extra]
        # Standard error is kept for the listening line.
        self.sidecar = host.Sidecar(argv, stderr=self.stderr)

    def metrics_port(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                m = re.search(r"metrics endpoint listening on http://127\.0\.0\.1:(\d+)/metrics", f.read())
            if m:
                return int(m.group(1))
            time.sleep(0.05)
        raise AssertionError("no listening line on standard error")

    def tell(self, command):
        return host.tell(self.fake, command)

    def next_event(self, kind, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind} event")
            frame = self.sidecar.events.get(timeout=left)
            if frame is None:
                raise AssertionError("the sidecar ended")
            if frame["event"].get("type") == kind:
                return frame["event"]

    def close(self):
        code = self.sidecar.close()
        self.sidecar.proc.stdout.close()
        self.fake.stdin.close()
        self.fake.wait(timeout=15)
        self.fake.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        return code


class StatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import jsonschema

        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        cls.response_schema = {"$defs": schema["$defs"], "$ref": "#/$defs/responses/stats"}
        cls.validator = jsonschema.Draft202012Validator

    def check_frame(self, frame):
        self.validator(self.response_schema).validate(frame)

    def stats(self, stack, bot_id=0):
        frame = stack.sidecar.call("stats", bot_id)
        self.check_frame(frame)
        self.assertTrue(frame["ok"], frame)
        return frame["result"]

    def wait_stats(self, stack, bot_id, key, want):
        deadline = time.monotonic() + 30
        while True:
            record = self.stats(stack, bot_id)
            if record["process"][key] >= want or time.monotonic() > deadline:
                return record
            time.sleep(0.05)

    def test_figures_agree_with_what_happened(self):
        stack = Stack(["--metrics-listen", "127.0.0.1:0"])
        try:
            port = stack.metrics_port()
            self.assertTrue(stack.sidecar.call("start", 1)["ok"])
            qr = stack.next_event("qr")
            self.assertIn("scanned", stack.tell("scan " + qr["qr"]))
            stack.next_event("connection_open")

            # Three texts in; two answered with quoting replies, one send fails.
            envelopes = []
            for i in range(3):
                self.assertIn("sent", stack.tell(f"write text {i}"))
                envelopes.append(stack.next_event("incoming_message")["envelope"])
            for envelope in envelopes[:2]:
                host.reply_to(stack.sidecar, 1, envelope)
                self.assertEqual(stack.tell("received")["received"]["quotedId"], envelope["ref"]["messageId"])
            failed = stack.sidecar.call("send", 1, {"target": {"kind": "phone", "value": "not a number"},
                                                    "content": {"kind": "text", "text": "x"}})
            self.assertFalse(failed["ok"])

            # One the bot cannot decrypt: it asks for it again with a retry receipt.
            self.assertIn("sent", stack.tell("write-undecryptable"))
            self.wait_stats(stack, 1, "retryReceiptsSent", 1)

            # A dropped connection: a transient close, then a new login.
            self.assertEqual(stack.tell("drop"), {"dropped": True})
            close = stack.next_event("connection_close")
            stack.next_event("connection_open")

            record = self.stats(stack, 1)
            want = {"messagesReceived": 3, "messagesDelivered": 3, "messagesUndecryptable": 1,
                    "messagesSent": 2, "sendFailures": 1, "retryReceiptsSent": 1,
                    "retryReceiptsAnswered": 0, "reconnects": 1}
            self.assertEqual(record["process"], want)
            self.assertEqual(record["session"], want)
            self.assertEqual(record["state"], "connected")
            self.assertIsNotNone(record["connectedSince"])
            self.assertEqual((record["lastClose"]["kind"], record["lastClose"]["reason"]),
                             (close["kind"], close["reason"]))
            self.assertEqual(record["lastError"], failed["error"])

            everything = self.stats(stack)
            self.assertEqual([b["botId"] for b in everything["bots"]], [1])
            self.assertEqual(everything["process"]["bots"]["connected"], 1)
            self.assertGreater(everything["process"]["residentMemoryBytes"], 0)

            status, headers, text = scrape(port)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
            fams = families(text)
            for key, family in COUNTERS.items():
                self.assertEqual(fams[family].type, "counter", family)
                self.assertEqual(bot_value(fams, family, 1, "_total"), want[key], family)
            self.assertEqual(bot_value(fams, "ravenwire_bot_state", 1, state="connected"), 1)
            self.assertEqual(bot_value(fams, "ravenwire_bot_state", 1, state="disconnected"), 0)
            self.assertEqual(fams["ravenwire_bots"].type, "gauge")
            self.assertGreater(fams["process_resident_memory_bytes"].samples[0].value, 0)
            # Naming rules: valid names, every family typed and described, and
            # nothing but the bot id (and fixed words) as label values.
            for fam in fams.values():
                self.assertRegex(fam.name, r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
                self.assertTrue(fam.documentation)
                self.assertNotEqual(fam.type, "unknown", fam.name)
                for s in fam.samples:
                    self.assertLessEqual(set(s.labels), {"bot", "state", "collection", "version"}, s)
            self.assertNotIn("15550009876", text)
            self.assertNotIn("5511987654321", text)

            # More traffic, and a second scrape: the counters only grew.
            self.assertIn("sent", stack.tell("write one more"))
            stack.next_event("incoming_message")
            self.wait_stats(stack, 1, "messagesDelivered", 4)
            _, _, later = scrape(port)
            later_fams = families(later)
            for family in COUNTERS.values():
                self.assertGreaterEqual(bot_value(later_fams, family, 1, "_total"),
                                        bot_value(fams, family, 1, "_total"), family)
            self.assertEqual(bot_value(later_fams, "ravenwire_bot_messages_received", 1, "_total"), 4)

            # A stopped bot keeps its process-wide counts; its session is gone.
            self.assertTrue(stack.sidecar.call("stop", 1)["ok"])
            stopped = self.stats(stack, 1)
            self.assertEqual(stopped["state"], "disconnected")
            self.assertEqual(stopped["process"]["messagesReceived"], 4)
            self.assertEqual(stopped["session"]["messagesReceived"], 0)
            unknown = stack.sidecar.call("stats", 99)
            self.check_frame(unknown)
            self.assertEqual(unknown["error"], "no statistics for bot 99: it was not started in this process")
        finally:
            self.assertEqual(stack.close(), 0)

    def test_non_loopback_address_needs_the_opt_in(self):
        refused = subprocess.run([SIDECAR, "--serve", "--database", "/nonexistent/x.db",
                                  "--metrics-listen", "0.0.0.0:0"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(refused.returncode, 2)
        self.assertIn('invalid value "0.0.0.0:0" for -metrics-listen: not a loopback address', refused.stderr)
        workdir = tempfile.mkdtemp(prefix="rw-stats-any-")
        try:
            allowed = subprocess.run([SIDECAR, "--serve", "--database", os.path.join(workdir, "a.db"),
                                      "--metrics-listen", "0.0.0.0:0", "--metrics-listen-any"],
                                     capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
            self.assertEqual(allowed.returncode, 0, allowed.stderr)
            self.assertRegex(allowed.stderr, r"metrics endpoint listening on http://0\.0\.0\.0:\d+/metrics")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def test_bad_requests_and_crowds_are_bounded(self):
        stack = Stack(["--metrics-listen", "localhost:0"])
        try:
            port = stack.metrics_port()
            self.assertEqual(scrape(port, "/other")[0], 404)
            status, headers, _ = scrape(port, method="POST")
            self.assertEqual((status, headers["Allow"]), (405, "GET, HEAD"))
            status, headers, body = scrape(port, method="HEAD")
            self.assertEqual((status, body), (200, ""))
            self.assertGreater(int(headers["Content-Length"]), 0)

            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 10000 + b"\r\n\r\n")
                self.assertIn(b" 431 ", s.recv(4096).split(b"\r\n")[0] + b" ")
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
                self.assertIn(b" 413 ", s.recv(4096).split(b"\r\n")[0] + b" ")

            # Idle connections that never send a request: the first few hold a
            # slot until their read deadline, the ones beyond are answered 503,
            # and the host protocol is answered meanwhile.
            idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(12)]
            try:
                self.assertTrue(stack.sidecar.call("health", timeout=10)["ok"])
                self.assertIn(b" 503 ", idle[-1].recv(4096).split(b"\r\n")[0] + b" ")
                # A slow client is cut off by the read deadline, without an answer.
                self.assertEqual(idle[0].recv(4096), b"")
            finally:
                for s in idle:
                    s.close()
            self.assertEqual(scrape(port)[0], 200)
        finally:
            self.assertEqual(stack.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
