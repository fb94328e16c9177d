# A small service on 127.0.0.1 for the Windows tests: every GET is answered
# with one station, and its request line is appended to LOG (as a proxy it
# sees the absolute URL there). With --deep the station comes after an
# ignored value nested 10000 levels deep (10001 when the query holds
# q=over). Prints the port it listens on, then serves until killed.
#
#   python3 station_service.py LOG [--deep]
import http.server
import sys

log_path = sys.argv[1]
deep = "--deep" in sys.argv[2:]


def body(path):
    if not deep:
        return '{"stations":[{"id":"S:1","name":"渋谷","nameKana":"しぶや","feedId":"f","feedName":"f"}]}'.encode()
    levels = 10001 if "q=over" in path else 10000
    nest = "[" * (levels - 1) + "]" * (levels - 1)
    return ('{"x":' + nest + ',"stations":[{"id":"S:1","name":"深","feedId":"f","feedName":"f"}]}').encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.requestline + "\n")
        b = body(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
