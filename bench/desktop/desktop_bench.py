#!/usr/bin/env python3
"""The desktop's media path of OrvilNotificationService.

1. Start-up of `handle` without --show (a push without media, its report to a loopback server):
   wall time and CPU time of the whole run, against a baseline program built from another commit
   in the same run (--baseline PROGRAM), so the figures share the machine's load. The decoding
   child is a program of its own; `handle` must not start slower for it.
2. `handle --show` of a push with a 1-second MPEG-4 movie (made by ffmpeg, served on loopback):
   time from the program's start (the push's arrival) to the text on the desktop, and to the
   poster on the desktop (the Notify call that carries image-path), at a notification server of our
   own on a private bus.

Medians of RUNS runs. Usage:
  bench/desktop/desktop_bench.py [--build-dir build/default] [--baseline PROGRAM] [--runs 21]
"""

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Media(http.server.BaseHTTPRequestHandler):
    movie = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(Media.movie)))
        self.end_headers()
        self.wfile.write(Media.movie)

    def do_POST(self):  # the push report
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"code":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(dbus.service.Object):
    """A notification server that notes when the text and the poster arrive."""

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1
        self.events = []
        self.arrived = threading.Condition()

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with self.arrived:
            self.events.append((time.monotonic(), "image-path" in hints))
            self.arrived.notify_all()
        if replaces:
            return replaces
        self.next_id += 1
        return self.next_id - 1

    def wait(self, count, limit=30):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.events) >= count, limit)
            return list(self.events)


def median(values):
    return statistics.median(values) if values else float("nan")


def whole_run(command, env):
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    process.stdin.write(env["BENCH_PAYLOAD"].encode())
    process.stdin.close()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit(f"{command[0]} failed (status {status})")
    return (time.monotonic() - start) * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--baseline")
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    program = os.path.abspath(
        os.path.join(args.build_dir, "apps/OrvilNotificationService/OrvilNotificationService"))
    work = tempfile.mkdtemp(prefix="orvil-desktop-bench-")
    try:
        movie = os.path.join(work, "movie.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=size=640x360:rate=25", "-t", "1", "-c:v", "mpeg4", movie],
                       check=True)
        with open(movie, "rb") as f:
            Media.movie = f.read()
        http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Media)
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{http_server.server_address[1]}/"

        bus_config = os.path.join(work, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(f"<busconfig><type>session</type><listen>unix:dir={work}</listen>"
                    "<auth>EXTERNAL</auth><policy context='default'><allow send_destination='*'/><allow receive_sender='*'/>"
                    "<allow own='*'/></policy></busconfig>")
        daemon = subprocess.Popen(["dbus-daemon", f"--config-file={bus_config}", "--nofork",
                                   "--print-address"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        address = daemon.stdout.readline().decode().strip()
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        bus.request_name("org.freedesktop.Notifications")
        server = Server(bus)
        threading.Thread(target=GLib.MainLoop().run, daemon=True).start()

        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, XDG_CACHE_HOME=work,
                   ORVIL_PUSH_BASE_URL=base, ORVIL_PUSH_TEST_BASE_URL=base)
        plain = dict(env, BENCH_PAYLOAD='{"aps":{"alert":"hi","mutable-content":1},"msgId":"1"}')
        print(f"load average: {os.getloadavg()[0]:.2f}; {args.runs} runs each, medians")
        print()
        print("| Program | `handle` wall ms | `handle` CPU ms |")
        print("|---|---|---|")
        programs = [("this build", program)]
        if args.baseline:
            programs.append(("baseline", os.path.abspath(args.baseline)))
        results = {label: [] for label, _ in programs}
        for _ in range(args.runs):  # interleaved, so both see the same load
            for label, path in programs:
                results[label].append(whole_run([path, "handle", "-"], plain))
        for label, _ in programs:
            walls = [w for w, _ in results[label]]
            cpus = [c for _, c in results[label]]
            print(f"| {label} | {median(walls):.1f} | {median(cpus):.1f} |")
        print()

        shown = dict(env, BENCH_PAYLOAD='{"aps":{"alert":"movie","mutable-content":1},"msgId":"1",'
                                        f'"picUrl":"{base}movie.mp4"}}')
        text_ms, poster_ms = [], []
        for _ in range(args.runs):
            before = len(server.events)
            start = time.monotonic()
            whole_run([program, "handle", "--show", "-"], shown)
            events = server.wait(before + 2)[before:]
            if len(events) >= 2 and events[1][1]:
                text_ms.append((events[0][0] - start) * 1000)
                poster_ms.append((events[1][0] - start) * 1000)
        print("| `handle --show`, a 1-second 640×360 MPEG-4 | median ms | slowest ms |")
        print("|---|---|---|")
        print(f"| arrival to the text on the desktop | {median(text_ms):.1f} | {max(text_ms):.1f} |")
        print(f"| arrival to the poster on the desktop | {median(poster_ms):.1f} | "
              f"{max(poster_ms):.1f} |")
        bus.release_name("org.freedesktop.Notifications")
        daemon.terminate()
        http_server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
