#!/usr/bin/env python3
"""End-to-end cost of answered questions in one `OrvilIntentsExtension session` process.

Runs orvil-backend on loopback with every answer ready at the first poll, then:

1. sends QUESTIONS questions, one at a time, through one session process and takes the time from
   writing the intent line to reading its dialog line;
2. measures the loopback round trips the protocol needs per question (the chat upload and one
   result fetch) with a plain keep-alive HTTP client against the same backend;
3. reports the client's overhead: end-to-end time minus the floor (the one 1 s wait before the
   first fetch plus those round trips);
4. runs a second session over RSS_QUESTIONS questions under /usr/bin/time -v for its peak
   resident memory, and reads how much of the first session's memory is its own (anonymous) (with the poll wait set to 0 ms, which changes no memory use, so that a
   hundred questions do not take a hundred seconds).

Usage: bench/chat/session_bench.py [--build-dir build/default] [--questions 20]
                                   [--rss-questions 100]
Everything it writes goes to a temporary folder that is removed afterwards.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(port, process):
    for _ in range(200):
        if process.poll() is not None:
            raise SystemExit("orvil-backend did not start")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            conn.request("GET", "/inspect")
            conn.getresponse().read()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("orvil-backend did not answer")


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exchange(sock, request):
    """One request and its whole response; nothing when the server had closed the connection."""
    sock.sendall(request)
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        response += chunk
    head, _, rest = response.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return rest


def round_trip_ms(port, path, body, content_type, count=200):
    """Median time of one POST on a kept-alive connection, sent in one write with Nagle off (as
    the HTTP client sends it). A connection the server ends after its keep-alive limit is
    replaced, and that attempt is not counted."""
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {content_type}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    sock = connect(port)
    samples = []
    while len(samples) < count:
        start = time.perf_counter()
        try:
            answer = exchange(sock, request)
        except OSError:
            answer = None
        if answer is None:
            sock.close()
            sock = connect(port)
            continue
        samples.append((time.perf_counter() - start) * 1000)
    sock.close()
    return statistics.median(samples)


def multipart(fields):
    boundary = "benchboundary"
    parts = []
    for name, value in fields:
        parts.append(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n")
    parts.append(f"--{boundary}--\r\n")
    return "".join(parts).encode(), f"multipart/form-data; boundary={boundary}"


def intent_line(n):
    return json.dumps({"intent": "start" if n == 0 else "continue",
                       "text": f"Benchmark question number {n}?"}) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--questions", type=int, default=20)
    parser.add_argument("--rss-questions", type=int, default=100)
    args = parser.parse_args()

    apps = os.path.join(args.build_dir, "apps")
    extension = os.path.join(apps, "OrvilIntentsExtension", "OrvilIntentsExtension")
    host = os.path.join(apps, "orvil-host", "orvil-host")
    backend = os.path.join(apps, "orvil-backend", "orvil-backend")
    for program in (extension, host, backend):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built (cmake --build --preset default)")

    work = tempfile.mkdtemp(prefix="orvil-bench.")
    server = None
    try:
        port = free_port()
        os.makedirs(os.path.join(work, "backend"))
        server = subprocess.Popen([backend, "--port", str(port), "--data", os.path.join(work, "backend"),
                                   "--polls-until-ready", "1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until_up(port, server)
        base = f"http://127.0.0.1:{port}/"
        env = dict(os.environ)
        env.update({
            "ORVIL_HOME": os.path.join(work, "home"),
            "ORVIL_CHAT_TEST_BASE_URL": base,
            "ORVIL_ANALYTICS_TEST_BASE_URL": base,
            "ORVIL_PUSH_TEST_BASE_URL": base,
        })
        env["ORVIL_CHAT_PUBLIC_KEY"] = subprocess.check_output(
            [backend, "--print-public-key", "--data", os.path.join(work, "backend")], text=True).strip()
        subprocess.check_call([host, "setup"], env=env, stdout=subprocess.DEVNULL)
        subprocess.check_call([host, "defaults", "write", "OrvilIntentsExtension", "isServiceDebugForTest",
                               "-bool", "true"], env=env, stdout=subprocess.DEVNULL)

        # 1. End to end, one question at a time.
        session = subprocess.Popen([extension, "session"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, bufsize=1)
        timings = []
        for n in range(args.questions):
            start = time.perf_counter()
            session.stdin.write(intent_line(n))
            session.stdin.flush()
            line = session.stdout.readline()
            timings.append((time.perf_counter() - start) * 1000)
            if "dialog" not in json.loads(line):
                raise SystemExit(f"question {n} got no dialog: {line}")
        with open(f"/proc/{session.pid}/smaps_rollup") as rollup:
            memory = {line.split(":")[0]: int(line.split()[1]) for line in rollup if line.endswith("kB\n")}
        session.stdin.close()
        session.wait()
        first, rest = timings[0], timings[1:]

        # 2. The protocol's round trips on loopback.
        form, form_type = multipart([("sign", "0" * 32), ("decrypt", "A" * 172), ("content", "{}"),
                                     ("pkgName", "com.example"), ("uId", "0" * 32)])
        upload_rtt = round_trip_ms(port, "/v5/chatgpt", form, form_type)
        fetch_rtt = round_trip_ms(port, "/v5/downLoad/0000", b"", "application/x-www-form-urlencoded")
        floor = 1000 + upload_rtt + fetch_rtt

        # 4. Peak resident memory over many questions.
        rss_env = dict(env, ORVIL_CHAT_POLL_INTERVAL_MS="0")
        lines = "".join(intent_line(n) for n in range(args.rss_questions))
        result = subprocess.run(["/usr/bin/time", "-v", extension, "session"], env=rss_env, input=lines,
                                capture_output=True, text=True)
        answered = sum(1 for line in result.stdout.splitlines() if '"dialog"' in line)
        peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))

        median = statistics.median(rest)
        print(f"questions answered end to end: {len(timings)} (first one includes the identifier request)")
        print(f"  first question:            {first:8.1f} ms")
        print(f"  later questions, median:   {median:8.1f} ms  (min {min(rest):.1f}, max {max(rest):.1f})")
        print(f"protocol floor per question: {floor:8.1f} ms  (1000 ms poll wait + upload {upload_rtt:.2f} ms"
              f" + fetch {fetch_rtt:.2f} ms on loopback)")
        print(f"client overhead per question (median): {median - floor:.1f} ms")
        if upload_rtt > 5 or fetch_rtt > 5:
            print("note: the backend answers kept-alive requests only after the client's delayed ACK"
                  " (Nagle on its socket), so round trips and the overhead above are not meaningful;"
                  " the server needs TCP_NODELAY")
        print(f"peak RSS of one session over {answered} answered questions: {peak_kb / 1024:.1f} MB"
              f" ({peak_kb} kB)")
        print(f"after {len(timings)} questions: RSS {memory['Rss'] / 1024:.1f} MB, of which anonymous"
              f" (the process's own heap and stacks) {memory['Anonymous'] / 1024:.1f} MB; the rest is"
              f" pages of shared libraries")
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
