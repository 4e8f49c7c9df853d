#!/usr/bin/env python3
"""The example host's reply: which events it answers and the send request it writes.

    host_example_test.py SCHEMA HOST_PY
"""

import importlib.util
import json
import sys
import unittest

SCHEMA, HOST = sys.argv[1], sys.argv[2]


def load_host():
    sys.dont_write_bytecode = True  # nothing lands beside the example
    found = importlib.util.spec_from_file_location("example_host", HOST)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class RecordingSidecar:
    """Takes the place of the sidecar process: keeps each call, answers ok."""

    def __init__(self):
        self.calls = []

    def call(self, method, bot_id=0, params=None, timeout=90):
        self.calls.append({"kind": "request", "id": str(len(self.calls) + 1), "method": method,
                           "botId": bot_id, "params": params})
        return {"kind": "response", "id": str(len(self.calls)), "ok": True, "result": {"messageId": "3EB0REPLY"}}


def envelope(content, from_me=False, group=True):
    chat = {"kind": "group", "value": "120363001@g.us"} if group else {"kind": "phone", "value": "15550001@s.whatsapp.net"}
    sender = {"kind": "phone", "value": "15550001:3@s.whatsapp.net"}
    native = {"providerId": "ravenwire", "codecVersion": 1, "payload": {
        "rawMessageBase64": "CgJoaQ==", "chat": chat["value"], "sender": sender["value"],
        "messageId": "3EB0ABC", "timestamp": 1765800000, "fromMe": from_me, "isGroup": group}}
    return {
        "ref": {"chat": chat, "messageId": "3EB0ABC", "participant": sender if group else None, "nativePayload": native},
        "chat": chat, "sender": sender,
        "senderIdentity": {"address": {"kind": "phone", "value": "15550001@s.whatsapp.net"},
                           "canonicalPhoneE164": "+15550001", "lid": None, "username": None,
                           "aliases": [sender]},
        "source": "group" if group else "direct", "origin": "live", "occurredAt": "2026-12-15T12:00:00Z",
        "fromMe": from_me, "content": content, "mediaKind": None, "ephemeralExpiration": None,
        "nativePayload": native,
    }


class ReplyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import jsonschema

        cls.host = load_host()
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        cls.frame = jsonschema.Draft202012Validator(schema)
        cls.schema = schema

    def event(self, env):
        event = {"type": "incoming_message", "envelope": env}
        # The events of this test are ones the sidecar could send.
        self.frame.validate({"kind": "event", "botId": 4, "event": event})
        return event

    def test_answers_only_texts_of_others(self):
        cases = [
            (envelope("hello"), True),
            (envelope("", group=False), True),  # an image without caption has content ""
            (envelope(None), False),  # a reaction, a key distribution
            (envelope("mine", from_me=True), False),
        ]
        for env, answered in cases:
            self.assertEqual(self.host.is_text_from_others(self.event(env)), answered, env["content"])
        self.assertFalse(self.host.is_text_from_others({"type": "qr", "qr": "", "loginStarted": False}))

    def test_reply_is_a_valid_send_quoting_the_message(self):
        for group in (True, False):
            env = envelope("hello", group=group)
            sidecar = RecordingSidecar()
            self.host.reply_to(sidecar, 4, env)
            self.assertEqual(len(sidecar.calls), 1)
            request = sidecar.calls[0]
            self.frame.validate(request)
            self.assertEqual(request["method"], "send")
            self.assertEqual(request["botId"], 4)
            params = request["params"]
            self.assertEqual(params["target"], env["chat"])
            self.assertEqual(params["content"]["kind"], "text")
            self.assertIn("hello", params["content"]["text"])
            self.assertEqual(params["options"]["quoted"], env["nativePayload"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
