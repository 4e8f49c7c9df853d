#!/usr/bin/env python3
"""Checks logged host-protocol frames against docs/host-protocol.schema.json.

    check_frames.py --clear DIR            empties (or creates) the log directory
    check_frames.py --schema FILE DIR      checks every *.frames file in DIR

A log file holds the frames of one sidecar process, one per line: "> " and the
payload for a frame the host wrote, "< " and the payload for one the sidecar
wrote (testing/harness/sidecar_process.h writes them).

Every frame the sidecar wrote must be valid, and a response must also match
the response shape of the method its request named. Every request must be
valid too, except one the sidecar refused as malformed: that one must be
invalid, so that the schema and the sidecar agree on what a good request is.
Frames the host wrote that are not JSON objects are framing tests; they are
skipped. Each sidecar process a test starts opens a log, so a directory
without any log means that no process test ran since the log was cleared
(the check was run alone): the check is then skipped, with exit code
SKIPPED. Logs that hold no frame at all fail the check.
"""

import argparse
import json
import os
import shutil
import sys

# Errors with which the sidecar refuses a request that is malformed for it
# (their text, or the start of it).
MALFORMED = (
    "invalid request frame",
    "invalid request parameters: ",
    "unknown sidecar method ",
    "botId must be positive",
    "unsupported outbound content kind ",
    "missing native forward payload",
    "incompatible Ravenwire native payload",
    "decode outbound media: ",
    "decode outbound thumbnail: ",
    "decode native message: ",
)
REFUSED = ("invalid request frame", "sidecar backpressure limit reached")

# The exit code of a skipped check (ctest's SKIP_RETURN_CODE in
# tests/frame_schema.cmake).
SKIPPED = 77


def clear(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory, exist_ok=True)
    return 0


class Checker:
    def __init__(self, schema):
        import jsonschema  # only the check needs it

        self.jsonschema = jsonschema
        cls = jsonschema.Draft202012Validator
        self.frame = cls(schema)
        self.methods = set(schema["$defs"]["responses"])
        self.by_def = {}
        self.schema = schema
        self.cls = cls

    def validator(self, pointer):
        """A validator of the definition at #/$defs/<pointer>, within the whole document."""
        if pointer not in self.by_def:
            sub = {k: v for k, v in self.schema.items() if k != "oneOf"}
            sub["$ref"] = "#/$defs/" + pointer
            self.by_def[pointer] = self.cls(sub)
        return self.by_def[pointer]

    @staticmethod
    def problems(validator, value):
        out = []
        for e in sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in e.absolute_path) or "(frame)"
            out.append(f"{where}: {e.message[:300]}")
        return out

    def frame_problems(self, frame):
        """What is wrong with a frame, from the definition its kind selects (for readable texts)."""
        kind = frame.get("kind") if isinstance(frame, dict) else None
        if kind not in ("request", "response", "event"):
            return self.problems(self.frame, frame)
        found = self.problems(self.validator(kind + "Frame"), frame)
        event = frame.get("event")
        if found and kind == "event" and isinstance(event, dict) and \
                event.get("type") in self.schema["$defs"]["events"]:
            precise = self.problems(self.validator("events/" + event["type"]), event)
            found = ["event/" + p for p in precise] or found
        return found

    def check_file(self, path):
        """Returns (frames checked, list of failure texts)."""
        requests = {}  # id -> request object (last one written)
        entries = []
        failures = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if len(line) < 2 or line[1] != " " or line[0] not in "<>":
                    failures.append(f"{path}:{number}: not a log line: {line[:120]!r}")
                    continue
                direction, payload = line[0], line[2:]
                try:
                    frame = json.loads(payload)
                except ValueError as e:
                    if direction == ">":
                        continue  # a framing test's bytes
                    failures.append(f"{path}:{number}: sidecar frame is not JSON ({e}): {payload[:200]}")
                    continue
                entries.append((number, direction, frame))
        # Responses by the id of their request, to pair the two.
        answers = {}
        for number, direction, frame in entries:
            if direction == "<" and isinstance(frame, dict) and frame.get("kind") == "response":
                answers.setdefault(frame.get("id"), frame)
        checked = 0
        for number, direction, frame in entries:
            where = f"{path}:{number}"
            if direction == ">":
                if not isinstance(frame, dict):
                    continue
                checked += 1
                answer = answers.get(frame.get("id")) if isinstance(frame.get("id"), str) else None
                if isinstance(frame.get("id"), str):
                    requests[frame["id"]] = frame
                refused = answer is not None and not answer.get("ok") and \
                    isinstance(answer.get("error"), str) and answer["error"].startswith(MALFORMED)
                found = self.frame_problems(frame)
                if refused and not found:
                    failures.append(f"{where}: the schema accepts a request the sidecar refused "
                                    f"({answer['error']!r}): {json.dumps(frame)[:300]}")
                elif not refused and found:
                    failures.append(f"{where}: invalid request {json.dumps(frame)[:300]}\n    " + "\n    ".join(found))
                continue
            checked += 1
            found = self.frame_problems(frame)
            if not found and frame.get("kind") == "response":
                error = frame.get("error")
                request = requests.get(frame["id"])
                if not frame["ok"] and error in REFUSED:
                    shape = "refused"
                elif request is not None:
                    method = request.get("method")
                    shape = method if method in self.methods and method not in ("unknown", "refused") else "unknown"
                else:
                    shape = None  # no request seen (written as raw bytes)
                if shape:
                    found = [f"as the answer to {shape}: {p}" for p in self.problems(self.validator("responses/" + shape), frame)]
            if found:
                failures.append(f"{where}: invalid sidecar frame {json.dumps(frame)[:300]}\n    " + "\n    ".join(found))
        return checked, failures


def check(schema_path, directory):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    checker = Checker(schema)
    files = sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.endswith(".frames")) \
        if os.path.isdir(directory) else []
    if not files:
        print(f"skipped: no frames logged in {directory} (run with the process tests, "
              f"which log the frames this checks)")
        return SKIPPED
    total = 0
    failures = []
    for path in files:
        n, found = checker.check_file(path)
        total += n
        failures += found
    for text in failures:
        print(text)
    print(f"{total} frames in {len(files)} logs checked, {len(failures)} invalid")
    if total == 0:
        print(f"{len(files)} logs in {directory} hold no frame: did the process tests log with RW_FRAME_LOG?")
        return 1
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clear", action="store_true")
    parser.add_argument("--schema")
    parser.add_argument("directory")
    args = parser.parse_args()
    if args.clear:
        return clear(args.directory)
    if not args.schema:
        parser.error("--schema is needed to check")
    return check(args.schema, args.directory)


if __name__ == "__main__":
    sys.exit(main())
