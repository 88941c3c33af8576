"""A page's side of the page-call endpoint for the end-to-end scripts: curl calls of
`?/execute/<name>` and `?/resource/<key>` to a host named s.test on loopback, with the site's own
Origin, the answers read back, and the node log's events."""
import glob
import json
import os
import subprocess
import time


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition("\r\n\r\n")
        while head.startswith("HTTP/1.1 100"):
            head, _, self.body = self.body.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def order(self, *names):
        """The answer's headers of these names, in the order it has them."""
        return [n for n, _ in self.headers if n in names]

    def json(self):
        return json.loads(self.body)


class Site:
    def __init__(self, http, https):
        self.http, self.https = http, https

    def request(self, query, body=None, jar=None, method=None, origin=None, ctype="application/json",
                secure=False, extra=(), path="/app"):
        port = self.https if secure else self.http
        scheme = "https" if secure else "http"
        args = ["curl", "-sS", "-i", "--max-time", "120", "-k", "--resolve", f"s.test:{port}:127.0.0.1"]
        if method:
            args += ["-X", method]
        if origin is not False:
            args += ["-H", f"Origin: {origin or f'{scheme}://s.test:{port}'}"]
        if ctype:
            args += ["-H", f"Content-Type: {ctype}"]
        if jar:
            args += ["-b", jar, "-c", jar]
        if body is not None:
            args += ["--data-binary", body]
        args += list(extra)
        args.append(f"{scheme}://s.test:{port}{path}" + (f"?{query}" if query is not None else ""))
        p = subprocess.run(args, capture_output=True, timeout=150)
        if p.returncode != 0:
            raise RuntimeError(f"curl failed: {p.stderr.decode()}")
        return Answer(p.stdout.decode(errors="replace"))

    def call(self, name, data=None, jar=None, secure=False):
        body = {"function": name}
        if data is not None:
            body["data"] = data
        return self.request(f"/execute/{name}", json.dumps(body), jar=jar, secure=secure)


def log_lines(folder, event, count=1, timeout=60):
    """The node log's lines of `event`, once at least `count` are written."""
    deadline = time.monotonic() + timeout
    while True:
        found = []
        for path in sorted(glob.glob(os.path.join(folder, "**", "node-*.jsonl"), recursive=True)):
            with open(path) as f:
                for line in f:
                    record = json.loads(line)
                    if record.get("event") == event:
                        found.append(record)
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)
