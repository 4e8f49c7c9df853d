#!/usr/bin/env python3
"""A small host for mossharbor-ravenwire, using only the standard library.

It shows what every host does: start the sidecar, write request frames
(a 4-byte big-endian length, then one JSON object), read response and event
frames the same way, and match responses to requests by id.

    host.py --sidecar PATH --database PATH [--bot N] [sidecar options...]
        runs one bot against the service the options name, prints its events

    host.py --demo --sidecar PATH --fakeservice PATH [--auto-scan]
        starts the simulated service on loopback, the sidecar pointed at it
        and one new bot; draws each QR code in the terminal (with the
        `qrencode` tool when it is installed); after a key press (at once
        with --auto-scan) the simulated phone scans the code. Once the bot
        is connected a contact of the simulated service writes to it; the
        bot answers every text it receives (not its own) with a reply that
        quotes it, the contact's device decrypts the answer, and the host
        prints the bot's `stats` record. With --auto-scan the demo exits 0
        after that round trip; without it the demo runs until Ctrl-C.
"""

import argparse
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading


class Sidecar:
    """The sidecar process and its framed standard input and output."""

    def __init__(self, argv, stderr=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self.events = queue.Queue()
        self.responses = {}
        self.cond = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.proc.stdout.read(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read(self):
        while True:
            header = self._read_exact(4)
            if header is None:
                break
            (size,) = struct.unpack(">I", header)
            body = self._read_exact(size)
            if body is None:
                break
            frame = json.loads(body)
            if frame.get("kind") == "event":
                self.events.put(frame)
            else:
                with self.cond:
                    self.responses[frame.get("id")] = frame
                    self.cond.notify_all()
        self.events.put(None)  # the sidecar ended

    def call(self, method, bot_id=0, params=None, timeout=90):
        """Sends one request and waits for its response frame."""
        with self.cond:
            request_id = str(self.next_id)
            self.next_id += 1
        request = {"kind": "request", "id": request_id, "method": method, "botId": bot_id}
        if params is not None:
            request["params"] = params
        body = json.dumps(request).encode()
        self.proc.stdin.write(struct.pack(">I", len(body)) + body)
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: request_id in self.responses, timeout):
                raise TimeoutError(f"no answer to {method}")
            return self.responses.pop(request_id)

    def close(self):
        """Ends the sidecar the way a host does: end of input."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.proc.wait(timeout=15)


def draw_qr(code):
    if shutil.which("qrencode"):
        subprocess.run(["qrencode", "-t", "ANSIUTF8", "-m", "2", code], check=False)
    else:
        print("(install qrencode to see the code as a picture)")
    print(code)


def describe(event):
    kind = event.get("type")
    if kind == "qr":
        return "qr: clear" if event["qr"] == "" else "qr: new code (loginStarted=%s)" % str(event["loginStarted"]).lower()
    if kind == "connection_open":
        user = event.get("user") or {}
        address = (user.get("address") or {}).get("value")
        return f"connection_open: {address} pairedFromQr={str(event['pairedFromQr']).lower()}"
    if kind == "connection_close":
        return f"connection_close: {event['kind']} {event['reason']} ({event['message']})"
    if kind == "incoming_message":
        envelope = event["envelope"]
        return (f"incoming_message {envelope['ref']['messageId']} from {envelope['sender']['value']}"
                f" in {envelope['chat']['value']}: {json.dumps(envelope['content'])}")
    if kind == "message_receipt":
        what = event["receiptType"] or "delivered"
        return f"message_receipt: {what} by {event['sender']['value']} for {', '.join(event['messageIds'])}"
    if kind == "chat_presence":
        media = f" ({event['media']})" if event.get("media") else ""
        return f"chat_presence: {event['sender']['value']} {event['state']}{media} in {event['chat']['value']}"
    return json.dumps(event)


def reply_to(sidecar, bot_id, envelope):
    """Answers a received text with a text that quotes it."""
    params = {
        "target": envelope["chat"],
        "content": {"kind": "text", "text": "You said: " + envelope["content"]},
        # The received message itself, passed back unchanged, is what a reply quotes.
        "options": {"quoted": envelope["nativePayload"]},
    }
    answer = sidecar.call("send", bot_id, params, timeout=130)
    if answer.get("ok"):
        print(f"bot {bot_id}: replied with message {answer['result']['messageId']}")
    else:
        print(f"bot {bot_id}: reply failed: {answer.get('error')}")


def is_text_from_others(event):
    if event.get("type") != "incoming_message":
        return False
    envelope = event["envelope"]
    return envelope["content"] is not None and not envelope["fromMe"]


def start_fakeservice(path):
    proc = subprocess.Popen([path, "--phone"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(proc.stdout.readline())
    return proc, ready


def tell(fake, command):
    """One command to the simulated service; its one-line JSON answer."""
    fake.stdin.write(command + "\n")
    fake.stdin.flush()
    return json.loads(fake.stdout.readline())


def print_stats(sidecar, bot_id):
    answer = sidecar.call("stats", bot_id)
    if not answer.get("ok"):
        print(f"bot {bot_id}: stats failed: {answer.get('error')}")
        return
    print(f"bot {bot_id}: stats:")
    print(json.dumps(answer["result"], indent=2, sort_keys=True))


def run(args, sidecar_options):
    fake = None
    workdir = None
    database = args.database
    if args.demo:
        fake, ready = start_fakeservice(args.fakeservice)
        sidecar_options += ["--chat-url", ready["chatUrl"], "--noise-root-key", ready["noiseRootKey"]]
        workdir = tempfile.mkdtemp(prefix="ravenwire-demo-")
        database = os.path.join(workdir, "demo.db")
        print(f"simulated service at {ready['chatUrl']}")
    sidecar = Sidecar([args.sidecar, "--serve", "--database", database] + sidecar_options)
    status = 1
    contact_wrote = False
    try:
        print("handshake:", sidecar.call("handshake").get("result"))
        answer = sidecar.call("start", args.bot, {"events": ["message_receipt", "chat_presence"]})
        if "error" in answer:
            print("start failed:", answer["error"])
            return 1
        while True:
            frame = sidecar.events.get()
            if frame is None:
                print("the sidecar ended")
                return 1
            event = frame["event"]
            print(f"bot {frame['botId']}: {describe(event)}")
            if event.get("type") == "qr" and event["qr"]:
                draw_qr(event["qr"])
                if args.demo and not event["loginStarted"]:
                    if not args.auto_scan:
                        input("press Enter and the simulated phone scans the code... ")
                    print("phone:", json.dumps(tell(fake, "scan " + event["qr"])))
            if args.demo and event.get("type") == "connection_open" and not contact_wrote:
                contact_wrote = True
                print("contact:", json.dumps(tell(fake, "write Hello, bot! This is the demo contact.")))
            if args.demo and is_text_from_others(event):
                reply_to(sidecar, frame["botId"], event["envelope"])
                print("contact:", json.dumps(tell(fake, "received")))
                print_stats(sidecar, frame["botId"])
                if args.auto_scan:
                    status = 0
                    return status
            if event.get("type") == "connection_close" and event["kind"] in ("logged_out", "qr_expired", "critical"):
                return 1
    except KeyboardInterrupt:
        status = 0
        return status
    finally:
        code = sidecar.close()
        if code != 0:
            print(f"the sidecar exited with status {code}")
        if fake:
            fake.stdin.close()
            fake.wait(timeout=15)
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sidecar", required=True)
    parser.add_argument("--database", default="var/whatsapp-ravenwire.db")
    parser.add_argument("--bot", type=int, default=1)
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--fakeservice")
    parser.add_argument("--auto-scan", action="store_true")
    args, sidecar_options = parser.parse_known_args()
    if args.demo and not args.fakeservice:
        parser.error("--demo needs --fakeservice")
    sys.exit(run(args, sidecar_options))


if __name__ == "__main__":
    main()
