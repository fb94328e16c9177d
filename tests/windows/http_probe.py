#!/usr/bin/env python3
"""Probes a running kivuro-mcp --http on 127.0.0.1:PORT as a hostile client:
Range headers on POSTs (one range, 2,700 ranges) and 300 clients that send a
header byte a second while a call must still be answered at once. Prints one
line per probe, "ok NAME" or "FAIL NAME: why", and exits 1 on any failure.

Usage: http_probe.py PORT
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
host = f"127.0.0.1:{port}"
failed = False


def report(name, why):
    global failed
    if why:
        failed = True
        print(f"FAIL {name}: {why}")
    else:
        print(f"ok {name}")


def call(msg_id, extra=""):
    """One POST of a ping, its answer as (status, body); (0, why) on none."""
    body = f'{{"jsonrpc":"2.0","id":{msg_id},"method":"ping"}}'
    req = (f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n{extra}\r\n{body}")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(req.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return 0, str(e)
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        return 0, repr(data[:80])
    return int(head[9:12]), rest.decode(errors="replace")


def pong(msg_id):
    return f'{{"jsonrpc":"2.0","id":{msg_id},"result":{{}}}}'


ranges = "bytes=" + ",".join(f"{i}-{i}" for i in range(2700))
for name, extra in [("Range on a POST", "Range: bytes=0-15\r\n"),
                    ("2,700 ranges", f"Range: {ranges}\r\n")]:
    why = ""
    # Enough requests that a worker lost to each would leave none.
    for i in range(100):
        status, body = call(i, extra)
        if (status, body) != (200, pong(i)):
            why = f"request {i}: {status} {body[:80]}"
            break
    report(name, why)

# Clients that trickle the head of a request, a byte a second.
head = f"POST /mcp HTTP/1.1\r\nHost: {host}\r\n".encode()
slow = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(300)]
stop = threading.Event()


def trickle():
    i = 0
    while not stop.is_set():
        for s in slow:
            try:
                s.send(head[i % len(head):i % len(head) + 1])
            except OSError:
                pass
        i += 1
        stop.wait(1)


t = threading.Thread(target=trickle)
t.start()
time.sleep(2)
start = time.monotonic()
status, body = call(1)
took = time.monotonic() - start
stop.set()
t.join()
for s in slow:
    s.close()
why = ""
if (status, body) != (200, pong(1)):
    why = f"{status} {body[:80]}"
elif took > 2:
    why = f"answered after {took:.1f} s"
report("a call beside 300 slow clients", why)
status, body = call(2)
report("still answering", "" if (status, body) == (200, pong(2)) else f"{status} {body[:80]}")
sys.exit(1 if failed else 0)
