#!/usr/bin/env python3
"""Stops kivuro-mcp.exe --http under Wine with Ctrl+C while a call runs: Wine
turns SIGINT into the console's CTRL_C_EVENT, as a person at the console
would send it. Readiness must fail at once, a new call must be sent away
with 503, the call in flight must be answered, and the process must exit 0;
a second Ctrl+C must end it at once. (Wine delivers neither Ctrl+Break nor
the closing of a console to a process without a console window, so those are
not probed here.) Prints one line per probe, "ok NAME" or "FAIL NAME: why",
and exits 1 on any failure.

Usage: drain_probe.py WINE KIVURO-MCP.EXE
"""
import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import time

wine, exe = sys.argv[1], sys.argv[2]
failed = False


def report(name, why):
    global failed
    if why:
        failed = True
        print(f"FAIL {name}: {why}")
    else:
        print(f"ok {name}")


class Slow(http.server.BaseHTTPRequestHandler):
    """A service that answers a station lookup after a while."""
    reached = threading.Event()

    def do_GET(self):
        Slow.reached.set()
        time.sleep(3)
        body = b'{"stations": []}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def request(port, method, path, body=b""):
    """One request on its own connection: (status, body), (0, why) on none."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(head + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError as e:
        return 0, str(e)
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        return 0, repr(data[:80])
    return int(head[9:12]), rest.decode(errors="replace")


CALL = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"suggest_stations","arguments":{"query":"x"}}}'


def probe(twice):
    name = "a second Ctrl+C" if twice else "Ctrl+C"
    Slow.reached.clear()
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    env = {**os.environ, "KIVURO_API_BASE_URL": f"http://127.0.0.1:{service.server_address[1]}"}
    proc = subprocess.Popen([wine, exe, "--http", "127.0.0.1:0", "--access-log=false"], stderr=subprocess.PIPE,
                            env=env)
    try:
        line = proc.stderr.readline().decode().strip()
        prefix = "待ち受けています: http://127.0.0.1:"
        if not line.startswith(prefix):
            return report(name, f"no listening line: {line!r}")
        port = int(line[len(prefix):].split("/")[0])
        answer = {}
        caller = threading.Thread(target=lambda: answer.update(call=request(port, "POST", "/mcp", CALL)))
        caller.start()
        if not Slow.reached.wait(20):
            return report(name, "the call never reached the service")
        proc.send_signal(signal.SIGINT)
        said = proc.stderr.readline().decode().strip()
        if not said.startswith("終了を求められました。"):
            return report(name, f"no drain line: {said!r}")
        if twice:
            proc.send_signal(signal.SIGINT)
            started = time.monotonic()
            proc.wait(10)
            caller.join()
            took = time.monotonic() - started
            return report(name, None if took < 2 and answer["call"][0] == 0 else
                          f"ended after {took:.1f} s, the call got {answer['call']}")
        ready = request(port, "GET", "/readyz")
        refused = request(port, "POST", "/mcp", b'{"jsonrpc":"2.0","id":2,"method":"ping"}')
        caller.join()
        status = proc.wait(20)
        why = []
        if ready[0] != 503:
            why.append(f"/readyz {ready}")
        if refused[0] != 503:
            why.append(f"a new call got {refused}")
        if answer["call"][0] != 200 or '"structuredContent"' not in answer["call"][1]:
            why.append(f"the call in flight got {answer['call']}")
        if status != 0:
            why.append(f"exit status {status}")
        report(name, "; ".join(why))
    finally:
        if proc.poll() is None:
            proc.kill()
        service.shutdown()


probe(False)
probe(True)
sys.exit(1 if failed else 0)
