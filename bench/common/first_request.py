"""A loopback HTTP listener for the start-up benchmarks: it notes when the first request of a run
arrives (and, through a hook, what the client had spent by then), and either answers every
request itself with {"code":0} or passes it on to the local backend and relays the answer, so that
the run goes on as it would against the backend alone."""

import http.client
import http.server
import threading
import time


class FirstRequest(http.server.BaseHTTPRequestHandler):
    arrived = None       # time.monotonic() of the run's first request
    first_line = None    # its request line
    on_first = None      # called once, at the first request's arrival
    upstream = None      # port of the backend to pass requests on to; None answers them here

    @classmethod
    def reset(cls, upstream=None, on_first=None):
        cls.arrived = cls.first_line = None
        cls.upstream = upstream
        cls.on_first = on_first

    def do_POST(self):
        if FirstRequest.arrived is None:
            FirstRequest.arrived = time.monotonic()
            FirstRequest.first_line = self.requestline
            if FirstRequest.on_first is not None:
                FirstRequest.on_first()
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        status, headers, answer = 200, [("Content-Type", "application/json")], b'{"code":0}'
        if FirstRequest.upstream is not None:
            connection = http.client.HTTPConnection("127.0.0.1", FirstRequest.upstream, timeout=30)
            passed = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            connection.request("POST", self.path, body, passed)
            response = connection.getresponse()
            status, answer = response.status, response.read()
            headers = [(k, v) for k, v in response.getheaders()
                       if k.lower() not in ("content-length", "connection", "transfer-encoding")]
            connection.close()
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def start_listener():
    """A FirstRequest listener on an ephemeral loopback port, served on a thread of its own."""
    listener = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FirstRequest)
    threading.Thread(target=listener.serve_forever, daemon=True).start()
    return listener
