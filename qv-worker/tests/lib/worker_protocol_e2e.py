#!/usr/bin/env python3
"""The test worker spoken to by an independent implementation of the frames (Python's own
JSON writer with sorted keys): the worker's answers must be byte for byte what a compact,
key-sorted writer produces, for nested objects, non-ASCII keys, escapes and numbers."""
import json
import os
import struct
import subprocess
import sys

BIN = os.path.join(os.environ["QV_BINARY_DIR"], "qv-worker", "qv_test_worker")


def encode(value):
    body = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")
    return struct.pack("<I", len(body)) + body


def frames(data):
    out = []
    while data:
        (n,) = struct.unpack("<I", data[:4])
        out.append(data[4:4 + n])
        data = data[4 + n:]
    return out


def main():
    values = [
        {"z": 1, "a": {"y": [3, {"c": None, "b": True}], "x": "\u00e9"}, "\u00e9": 2, "\u4e2d": 3, "B": 4, "": 5},
        {"text": "tab\tquote\"backslash\\ctrl\u0001 nul\u0000 line\u2028 slash/"},
        [1, -1, 0, 1.5, 1e100, 18446744073709551615, -9223372036854775808, 1.0],
        "\U0001F600",
        None,
    ]
    calls = [{"type": "hello", "contract": [1]}]
    calls += [{"type": "call", "id": i, "function": "echo", "data": v} for i, v in enumerate(values)]
    calls.append({"type": "call", "id": "last", "function": "fail",
                  "data": {"code": "conflict", "message": "Changed elsewhere."}})
    stream = b"".join(encode(c) for c in calls)
    run = subprocess.run([BIN], input=stream, capture_output=True, timeout=60)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"the worker ended with {run.returncode}: {run.stderr!r}")
    got = frames(run.stdout)
    want = [encode({"concurrency": 1, "contract": 1, "type": "manifest",
                    "functions": sorted(["big", "count", "die", "echo", "fail", "print", "sleep"])})[4:]]
    want += [encode({"data": v, "id": i, "type": "result"})[4:] for i, v in enumerate(values)]
    want.append(encode({"error": {"code": "conflict", "message": "Changed elsewhere.", "retry": False},
                        "id": "last", "type": "error"})[4:])
    if len(got) != len(want):
        sys.exit(f"{len(got)} frames, expected {len(want)}")
    failed = False
    for g, w in zip(got, want):
        if g != w:
            failed = True
            print(f"got  {g!r}\nwant {w!r}", file=sys.stderr)
    if failed:
        sys.exit(1)
    print(f"{len(got)} answers match")


main()
