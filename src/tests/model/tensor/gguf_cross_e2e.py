#!/usr/bin/env python3
"""Our GGUF reader against an independent one: files from the test writer are read by
`qvm_gguf_tool dump` and by npm @huggingface/gguf (src/tests/reference, installed with
`scripts/install-deps.sh test`), and the metadata and tensor directories must be equal."""
import json
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ["QV_SOURCE_DIR"]
BINARY = os.environ["QV_BINARY_DIR"]
TOOL = os.path.join(BINARY, "src", "qvm_gguf_tool")
REFERENCE = os.path.join(SOURCE, "src", "tests", "reference")
DUMP = os.path.join(REFERENCE, "gguf_dump.mjs")


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def main():
    if not os.path.isdir(os.path.join(REFERENCE, "node_modules", "@huggingface", "gguf")):
        sys.exit("@huggingface/gguf is not installed: run scripts/install-deps.sh test")
    with tempfile.TemporaryDirectory(prefix="qvm-cross-") as tmp:
        files = {
            "sample": ["sample"],
            "sample-align8": ["sample", "8"],
            "sample-align256-v2": ["sample", "256", "2"],
            "model-tied-q8": ["model"],
            "model-untied-q5_1": ["model", "--untied", "--type", "Q5_1", "--layers", "1"],
        }
        failures = 0
        for name, args in files.items():
            path = os.path.join(tmp, name + ".gguf")
            run([TOOL, args[0], path] + args[1:])
            ours = json.loads(run([TOOL, "dump", path]))
            theirs = json.loads(run(["node", DUMP, path]))
            if ours == theirs:
                print(f"ok {name}: {len(ours['metadata'])} keys, {len(ours['tensors'])} tensors")
                continue
            failures += 1
            for key in sorted(set(ours) | set(theirs)):
                if ours.get(key) != theirs.get(key):
                    print(f"FAIL {name}: {key}\n  ours:   {json.dumps(ours.get(key))[:400]}\n"
                          f"  theirs: {json.dumps(theirs.get(key))[:400]}")
        print(f"{len(files) - failures} passed, {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
