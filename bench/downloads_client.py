"""Concurrent downloads of one large file over loopback, for bench/downloads.sh: COUNT connections
from 127.0.5.1 on (16 an address), each reading at PACE bytes a second (0: as fast as it can) for
SECONDS; meanwhile a good client fetches a small file every half second on a new connection from
127.0.6.1. One line: downloads that got their head, bytes a second in all, the good client's
median and worst latency in ms, and the downloads the server closed or refused.
Usage: downloads_client.py port host path small_path count pace seconds"""
import select
import socket
import statistics
import sys
import threading
import time


def good_client(port, host, path, until, times):
    while time.monotonic() < until:
        began = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.6.1", 0))
        try:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            while s.recv(65536):
                pass
            times.append(time.monotonic() - began)
        except OSError:
            times.append(float("inf"))
        finally:
            s.close()
        time.sleep(0.5)


def main():
    port, host, path, small = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    count, pace, seconds = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    poller = select.poll()
    conns = {}
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.5.{i // 16 + 1}", 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s.fileno()] = {"sock": s, "sent": False, "head": False, "got": 0, "ended": False}
        poller.register(s, select.POLLOUT)
    times = []
    start = time.monotonic()
    until = start + seconds
    good = threading.Thread(target=good_client, args=(port, host, small, until, times), daemon=True)
    good.start()
    step = 0.1
    total = 0
    while time.monotonic() < until:
        for fd, events in poller.poll(20):
            c = conns[fd]
            if not c["sent"]:
                try:
                    c["sock"].send(request)
                    c["sent"] = True
                    poller.modify(fd, select.POLLIN if pace == 0 else 0)
                except OSError:
                    c["ended"] = True
                    poller.unregister(fd)
                continue
            if pace == 0:
                try:
                    data = c["sock"].recv(262144)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    c["ended"] = True
                    poller.unregister(fd)
                    continue
                c["head"] = True
                c["got"] += len(data)
                total += len(data)
        if pace:
            now = time.monotonic()
            want = int(pace * (now - start))
            for c in conns.values():
                if not c["sent"] or c["ended"]:
                    continue
                while c["got"] < want:
                    try:
                        data = c["sock"].recv(min(262144, want - c["got"]))
                    except BlockingIOError:
                        break
                    except OSError:
                        data = b""
                    if not data:
                        c["ended"] = True
                        break
                    c["head"] = True
                    c["got"] += len(data)
                    total += len(data)
            time.sleep(max(0.0, step - (time.monotonic() - now)))
    elapsed = time.monotonic() - start
    good.join(timeout=60)
    heads = sum(1 for c in conns.values() if c["head"])
    ended = sum(1 for c in conns.values() if c["ended"])
    finite = sorted(t for t in times if t != float("inf"))
    p50 = statistics.median(finite) * 1000 if finite else float("inf")
    worst = max(times) * 1000 if times else float("inf")
    print(f"{heads} {total / elapsed:.0f} {p50:.0f} {worst:.0f} {ended}")


if __name__ == "__main__":
    main()
