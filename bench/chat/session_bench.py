#!/usr/bin/env python3
"""End-to-end cost of answered questions in one `OrvilIntentsExtension session` process.

Runs orvil-backend on loopback with every answer ready at the first poll, then:

1. sends QUESTIONS questions, one at a time, through one session process and takes the time from
   writing the intent line to reading its dialog line;
2. measures the loopback round trips the protocol needs per question (the chat upload and one
   result fetch): a second session of BREAKDOWN_QUESTIONS questions sends its chat requests
   through a recording proxy, and the exact bytes of its last question's upload and fetch are
   replayed on a kept-alive connection to the same backend the way a session sends them (medians
   of 15): the fetch after a second of quiet, as the protocol sends it after its 1 s wait, and the
   next question's upload as soon as that fetch is answered. Waking the backend from a second's
   sleep, with its handlers' code and data cold, is the protocol's cost, not the client's; the
   back-to-back figures (medians of 200) are printed beside them, and the overhead over a floor
   with the back-to-back upload too. The replayed upload must be decrypted and accepted by the
   backend (its answer and /inspect say so), so the floor holds the backend's RSA work on a real
   envelope; the stand-in form the floor used to hold, rejected before any RSA work, is measured
   alongside for comparison;
3. reports the client's overhead: end-to-end time minus the floor (the one 1 s wait before the
   first fetch plus those round trips), and, from the proxy's timestamps in that second session,
   where it goes: question written to upload sent, upload answered to fetch sent (over the 1 s
   wait), fetch answered to dialog read. The proxy's own hops (a Python thread each way) count
   in those figures, so they add up to more than the overhead measured directly;
4. runs a second session over RSS_QUESTIONS questions under /usr/bin/time -v for its peak
   resident memory, and reads how much of the first session's memory is its own (anonymous) (with the poll wait set to 0 ms, which changes no memory use, so that a
   hundred questions do not take a hundred seconds);
5. takes the CPU time (user and system, from the kernel's accounting of the exited process) of
   sessions of as many questions and of sessions that answer one question (medians of 5), and
   gives the difference per later question, at poll wait 0 ms and at the real 1 s wait (sessions
   of REAL_WAIT_QUESTIONS questions asked one at a time against sessions of one, medians of
   REAL_WAIT_RUNS: after a second of idleness every step runs on cold caches, so this is what a
   question costs as a session really runs); in the first of those long sessions it reads every
   thread's time on a processor from the kernel's schedstat before and after each question, and
   from 0.05 to 0.99 s after it was written, inside the poll's wait, where no thread should run;
   with strace and valgrind on the machine, also the system calls, context switches,
   instructions and allocations per later question (poll wait 0 ms: these counts do not depend
   on the wait);
6. start-up: `perform` from the process's start to its first request (the chat request, taken
   by a listener of its own) and to its exit, and `--help` alone.

The end-to-end session of step 1 runs last before the floor of step 2 is replayed, so that the
two figures whose difference is the overhead are taken at the same pace of the machine.

Usage: bench/chat/session_bench.py [--build-dir build/default] [--questions 20]
                                   [--rss-questions 100] [--breakdown-questions 10]
                                   [--real-wait-questions 41] [--real-wait-runs 3]
Everything it writes goes to a temporary folder that is removed afterwards.
"""

import argparse
import collections
import http.server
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
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from first_request import FirstRequest, start_listener  # noqa: E402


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


def inspect(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", "/inspect")
    return json.loads(conn.getresponse().read())


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_message(sock, buffer):
    """One HTTP message (head and body, by Content-Length or chunked) from `buffer` and `sock`:
    (message, what follows it), or (None, b"") when the peer closed the connection first."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    end = buffer.index(b"\r\n\r\n") + 4
    head = buffer[:end]
    if re.search(rb"(?im)^transfer-encoding: *chunked", head):
        at = end
        while True:
            while b"\r\n" not in buffer[at:]:
                chunk = sock.recv(65536)
                if not chunk:
                    return None, b""
                buffer += chunk
            line_end = buffer.index(b"\r\n", at)
            size = int(buffer[at:line_end].split(b";")[0], 16)
            need = line_end + 2 + size + 2
            while len(buffer) < need:
                chunk = sock.recv(65536)
                if not chunk:
                    return None, b""
                buffer += chunk
            at = need
            if size == 0:
                return buffer[:at], buffer[at:]
    match = re.search(rb"(?im)^content-length: *(\d+)", head)
    need = end + (int(match.group(1)) if match else 0)
    while len(buffer) < need:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    return buffer[:need], buffer[need:]


def exchange(sock, request):
    """One request and the body of its final response (after any 100 Continue); nothing when the
    server had closed the connection."""
    sock.sendall(request)
    buffer = b""
    while True:
        response, buffer = read_message(sock, buffer)
        if response is None:
            return None
        if not re.match(rb"HTTP/1\.[01] 1\d\d", response):
            return response.partition(b"\r\n\r\n")[2]


def timed_exchange(sock, request):
    """(milliseconds, answer body) of one exchange; nothing when the connection failed or the
    server had closed it."""
    start = time.perf_counter()
    try:
        answer = exchange(sock, request)
    except OSError:
        return None
    return None if answer is None else ((time.perf_counter() - start) * 1000, answer)


def round_trip_ms(port, request, count=200, check=None):
    """Median time of one request on a kept-alive connection, sent in one write with Nagle off (as
    the HTTP client sends it). A connection the server ends after its keep-alive limit is
    replaced, and that attempt is not counted. `check` sees the first answer's body."""
    sock = connect(port)
    samples = []
    while len(samples) < count:
        timed = timed_exchange(sock, request)
        if timed is None:
            sock.close()
            sock = connect(port)
            continue
        samples.append(timed[0])
        if check is not None and len(samples) == 1:
            check(timed[1])
    sock.close()
    return statistics.median(samples)


def session_round_trips(port, upload, fetch, count=15):
    """Medians of the two round trips as a session sends them, on one kept-alive connection: the
    fetch after a second of quiet (the poll's wait), then the next question's upload as soon as
    the fetch is answered, as a client that cost nothing would send it."""
    sock = connect(port)
    fetches, uploads = [], []
    while len(uploads) < count:
        time.sleep(1.0)
        timed = []
        for request in (fetch, upload):
            exchanged = timed_exchange(sock, request)
            if exchanged is None:
                break
            timed.append(exchanged[0])
        if len(timed) < 2:
            sock.close()
            sock = connect(port)
            continue
        fetches.append(timed[0])
        uploads.append(timed[1])
    sock.close()
    return statistics.median(fetches), statistics.median(uploads)


def post_request(port, path, body, content_type):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class RecordingProxy:
    """A TCP proxy on loopback between the client and the backend that keeps, per connection,
    every request the client sent (its exact bytes, when its first byte and its last byte
    arrived) and when each final response had been passed back to the client. It adds its own
    hops to what passes through it, so nothing timed end to end goes through it."""

    def __init__(self, backend_port):
        self.backend_port = backend_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.exchanges = []  # dicts: request, path, sent, arrived, answered
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            upstream = connect(self.backend_port)
            pending = collections.deque()
            threading.Thread(target=self._requests, args=(client, upstream, pending), daemon=True).start()
            threading.Thread(target=self._responses, args=(upstream, client, pending), daemon=True).start()

    def _expect(self, pending):
        """A request has begun to arrive: its entry waits for its answer from now on, since the
        backend may answer before the last of it has been read here."""
        entry = {"request": None, "line": "", "arrived": time.perf_counter(), "complete": None,
                 "answered": None}
        with self.lock:
            pending.append(entry)
        return entry

    def _requests(self, client, upstream, pending):
        buffer = b""
        entry = None
        try:
            while True:
                if not buffer:
                    chunk = client.recv(65536)
                    if not chunk:
                        break
                    entry = self._expect(pending)
                    upstream.sendall(chunk)
                    buffer = chunk
                # Forward whatever arrives while the request is incomplete, then note it whole.
                request, rest = self._whole(client, upstream, buffer)
                if request is None:
                    break
                line = request.split(b"\r\n", 1)[0].decode(errors="replace")
                with self.lock:
                    entry.update(request=request, line=line, complete=time.perf_counter())
                    self.exchanges.append(entry)
                buffer = rest
                if rest:
                    entry = self._expect(pending)
        except OSError:
            pass
        finally:
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    @staticmethod
    def _whole(client, upstream, buffer):
        class Forwarding:
            def recv(self, size):
                chunk = client.recv(size)
                if chunk:
                    upstream.sendall(chunk)
                return chunk
        return read_message(Forwarding(), buffer)

    def _responses(self, upstream, client, pending):
        buffer = b""
        try:
            while True:
                response, buffer = read_message(upstream, buffer)
                if response is None:
                    break
                client.sendall(response)
                if re.match(rb"HTTP/1\.[01] 1\d\d", response):
                    continue
                with self.lock:
                    if pending:
                        pending.popleft()["answered"] = time.perf_counter()
        except OSError:
            pass
        finally:
            for sock in (client, upstream):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()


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


def ask(session, n):
    """Writes question n to a session and reads its dialog line: (written, read) in
    time.perf_counter() seconds."""
    start = time.perf_counter()
    session.stdin.write(intent_line(n))
    session.stdin.flush()
    line = session.stdout.readline()
    end = time.perf_counter()
    if "dialog" not in json.loads(line):
        raise SystemExit(f"question {n} got no dialog: {line}")
    return start, end


def proxied_session(extension, env, backend_port, count):
    """One session of `count` questions whose chat requests pass through a RecordingProxy: the
    times of each question and the exchanges the proxy saw."""
    proxy = RecordingProxy(backend_port)
    run_env = dict(env, ORVIL_CHAT_TEST_BASE_URL=f"http://127.0.0.1:{proxy.port}/")
    session = subprocess.Popen([extension, "session"], env=run_env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    questions = [ask(session, n) for n in range(count)]
    session.stdin.close()
    os.wait4(session.pid, 0)
    proxy.close()
    with proxy.lock:
        exchanges = list(proxy.exchanges)
    return questions, exchanges


def question_exchanges(questions, exchanges):
    """Per question, its chat upload and its result fetch, when it made exactly one of each and
    both were answered while it was asked; None otherwise."""
    found = []
    for written, read in questions:
        during = [e for e in exchanges if written <= e["arrived"] <= read and e["answered"] is not None]
        uploads = [e for e in during if e["line"].startswith("POST /v5/chatgpt ")]
        fetches = [e for e in during if e["line"].startswith("POST /v5/downLoad/")]
        found.append((uploads[0], fetches[0]) if len(uploads) == 1 and len(fetches) == 1 else None)
    return found


def answer_code(body):
    try:
        return json.loads(body).get("code")
    except ValueError:
        return None


def cpu_ms(usage):
    return usage.ru_utime * 1000, usage.ru_stime * 1000


def session_cpu(extension, env, count):
    """User and system milliseconds of one session over `count` questions."""
    lines = "".join(intent_line(n) for n in range(count))
    process = subprocess.Popen([extension, "session"], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    process.stdin.write(lines)
    process.stdin.close()
    answered = sum(1 for line in process.stdout if '"dialog"' in line)
    _, _, usage = os.wait4(process.pid, 0)
    if answered != count:
        raise SystemExit(f"a session answered {answered} of {count} questions")
    return usage


def thread_clocks(pid):
    """Per thread of `pid`: its name, the nanoseconds it has spent on a processor and the times it
    was put on one, from the kernel's schedstat."""
    clocks = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return clocks
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran, _, slices = f.read().split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue
        clocks[tid] = (name, int(ran), int(slices))
    return clocks


def threads_between(before, after):
    """(threads that ran, times they were put on a processor, their microseconds on one, those
    microseconds by thread name) between two readings of thread_clocks."""
    ran = slices = nanoseconds = 0
    by_name = collections.Counter()
    for tid, (name, run_ns, count) in after.items():
        _, old_ns, old_count = before.get(tid, (name, 0, 0))
        if run_ns != old_ns or count != old_count:
            ran += 1
        slices += count - old_count
        nanoseconds += run_ns - old_ns
        by_name[name] += (run_ns - old_ns) / 1000
    return ran, slices, nanoseconds / 1000, by_name


def real_wait_session(extension, env, count, watch):
    """One session of `count` questions at the real poll wait, asked one at a time: its rusage
    and, when `watch`, per later question the threads that ran while it was asked, and those on a
    processor from 0.05 to 0.99 s after it was written, inside the poll's 1 s wait (which begins
    when the upload is answered, about a millisecond after the question)."""
    session = subprocess.Popen([extension, "session"], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    asked, waiting, latency = [], [], []
    for n in range(count):
        before = thread_clocks(session.pid) if watch else None
        start = time.perf_counter()
        session.stdin.write(intent_line(n))
        session.stdin.flush()
        if watch:
            time.sleep(max(0.0, start + 0.05 - time.perf_counter()))
            early = thread_clocks(session.pid)
            time.sleep(max(0.0, start + 0.99 - time.perf_counter()))
            late = thread_clocks(session.pid)
        line = session.stdout.readline()
        if n > 0:
            latency.append((time.perf_counter() - start) * 1000)
        if "dialog" not in json.loads(line):
            raise SystemExit(f"question {n} got no dialog: {line}")
        if watch and n > 0 and time.perf_counter() - start > 0.99:
            asked.append(threads_between(before, thread_clocks(session.pid)))
            waiting.append(threads_between(early, late))
    session.stdin.close()
    _, _, usage = os.wait4(session.pid, 0)
    return usage, asked, waiting, latency


def strace_counts(extension, env, count, work):
    """System calls of one session over `count` questions, by name (strace -c -f)."""
    out = os.path.join(work, f"strace-{count}.txt")
    lines = "".join(intent_line(n) for n in range(count))
    subprocess.run(["strace", "-f", "-c", "-o", out, extension, "session"], env=env, input=lines,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True, check=True)
    counts = {}
    with open(out) as report:
        for row in report:
            parts = row.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    return counts


def callgrind_instructions(extension, env, count, work):
    """User-space instructions of one session over `count` questions."""
    out = os.path.join(work, f"callgrind-{count}.out")
    lines = "".join(intent_line(n) for n in range(count))
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", extension,
                    "session"], env=env, input=lines, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, text=True, check=True)
    annotated = subprocess.run(["callgrind_annotate", out], capture_output=True, text=True).stdout
    return int(re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", annotated).group(1).replace(",", ""))


def heap_allocations(extension, env, count):
    """Heap allocations (malloc, calloc, realloc, operator new) of one session over `count`
    questions, as valgrind's memcheck counts them at exit."""
    lines = "".join(intent_line(n) for n in range(count))
    report = subprocess.run(["valgrind", "--tool=memcheck", "--leak-check=no", extension, "session"],
                            env=env, input=lines, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, check=True).stderr
    return int(re.search(r"total heap usage: ([\d,]+) allocs", report).group(1).replace(",", ""))


def start_up(extension, env, runs=7):
    """Median milliseconds from starting `perform` to its first request and to its exit, and of
    `--help` alone."""
    # The listener stands in for both of perform's servers and passes every request on to the
    # backend: the first request is the question's own (its analytics uploads follow it).
    listener = start_listener()
    backend_port = int(env["ORVIL_CHAT_TEST_BASE_URL"].rstrip("/").rsplit(":", 1)[1])
    listening = f"http://127.0.0.1:{listener.server_address[1]}/"
    run_env = dict(env, ORVIL_CHAT_POLL_INTERVAL_MS="0", ORVIL_ANALYTICS_TEST_BASE_URL=listening,
                   ORVIL_CHAT_TEST_BASE_URL=listening)
    first, whole, bare, cpu = [], [], [], []
    for _ in range(runs):
        FirstRequest.reset(upstream=backend_port)
        start = time.monotonic()
        process = subprocess.Popen([extension, "perform", "continue", "--text", "Start-up question?"],
                                   env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        whole.append((time.monotonic() - start) * 1000)
        if status != 0:
            raise SystemExit("perform failed during the start-up measurement")
        cpu.append(sum(cpu_ms(usage)))
        if FirstRequest.arrived is not None:
            first.append((FirstRequest.arrived - start) * 1000)
        start = time.monotonic()
        subprocess.run([extension, "--help"], env=run_env, stdout=subprocess.DEVNULL, check=True)
        bare.append((time.monotonic() - start) * 1000)
    listener.shutdown()
    return (statistics.median(first) if first else float("nan"), statistics.median(whole),
            statistics.median(bare), statistics.median(cpu))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--questions", type=int, default=20)
    parser.add_argument("--rss-questions", type=int, default=100)
    parser.add_argument("--breakdown-questions", type=int, default=10)
    parser.add_argument("--real-wait-questions", type=int, default=41)
    parser.add_argument("--real-wait-runs", type=int, default=3)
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
            # A folder of the run's own, so that the user's orvil.conf stays out.
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "ORVIL_CHAT_TEST_BASE_URL": base,
            "ORVIL_ANALYTICS_TEST_BASE_URL": base,
            "ORVIL_PUSH_TEST_BASE_URL": base,
        })
        env["ORVIL_CHAT_PUBLIC_KEY"] = subprocess.check_output(
            [backend, "--print-public-key", "--data", os.path.join(work, "backend")], text=True).strip()
        subprocess.check_call([host, "setup"], env=env, stdout=subprocess.DEVNULL)
        subprocess.check_call([host, "defaults", "write", "OrvilIntentsExtension", "isServiceDebugForTest",
                               "-bool", "true"], env=env, stdout=subprocess.DEVNULL)

        # The identifier request belongs to the first question ever asked; a session of one
        # question takes it here, so that every session measured below starts alike.
        session_cpu(extension, env, 1)

        # 5. CPU per later question: sessions of 1 + later questions against sessions of one,
        # the median of 5 of each (poll wait 0 ms: the wait costs no CPU, and one session's
        # figure alone moves by a third on a shared machine).
        later = args.questions - 1
        fast_env = dict(env, ORVIL_CHAT_POLL_INTERVAL_MS="0")
        singles, manies = [], []
        for _ in range(5):
            singles.append(session_cpu(extension, fast_env, 1))
            manies.append(session_cpu(extension, fast_env, 1 + later))
        single_user = statistics.median(cpu_ms(u)[0] for u in singles)
        single_system = statistics.median(cpu_ms(u)[1] for u in singles)
        many_user = statistics.median(cpu_ms(u)[0] for u in manies)
        many_system = statistics.median(cpu_ms(u)[1] for u in manies)
        cpu_user = (many_user - single_user) / later
        cpu_system = (many_system - single_system) / later
        switches = lambda u: u.ru_nvcsw + u.ru_nivcsw
        switches_per_question = (statistics.median(switches(u) for u in manies)
                                 - statistics.median(switches(u) for u in singles)) / later
        syscalls = None
        if shutil.which("strace"):
            a = strace_counts(extension, fast_env, 1, work)
            b = strace_counts(extension, fast_env, 1 + later, work)
            syscalls = {name: (b.get(name, 0) - a.get(name, 0)) / later for name in set(a) | set(b)}
        instructions = None
        if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
            ia = callgrind_instructions(extension, fast_env, 1, work)
            ib = callgrind_instructions(extension, fast_env, 1 + later, work)
            ma = heap_allocations(extension, fast_env, 1)
            mb = heap_allocations(extension, fast_env, 1 + later)
            instructions = ((ib - ia) / later, (mb - ma) / later, ia)

        # 5b. The same at the real poll wait, where a second of idleness passes before every
        # fetch: sessions of 41 questions against sessions of one, asked one at a time (the
        # medians of a few of each; the first long session also reads which threads run).
        real_later = args.real_wait_questions - 1
        real_singles, real_manies = [], []
        asked, waiting = [], []
        for run in range(args.real_wait_runs):
            real_singles.append(real_wait_session(extension, env, 1, False)[0])
            usage, run_asked, run_waiting, _ = real_wait_session(extension, env, 1 + real_later,
                                                                 run == 0)
            real_manies.append(usage)
            asked += run_asked
            waiting += run_waiting
        real_single = statistics.median(sum(cpu_ms(u)) for u in real_singles)
        real_many = statistics.median(sum(cpu_ms(u)) for u in real_manies)
        real_user = (statistics.median(cpu_ms(u)[0] for u in real_manies)
                     - statistics.median(cpu_ms(u)[0] for u in real_singles)) / real_later
        real_system = (statistics.median(cpu_ms(u)[1] for u in real_manies)
                       - statistics.median(cpu_ms(u)[1] for u in real_singles)) / real_later
        real_switches = (statistics.median(switches(u) for u in real_manies)
                         - statistics.median(switches(u) for u in real_singles)) / real_later

        # 6. Start-up.
        to_first_request, perform_total, help_total, perform_cpu = start_up(extension, env)

        # 2. The protocol's round trips on loopback: the bytes of a real chat upload and of its
        # result fetch, as a session sent them through a recording proxy, replayed on a
        # kept-alive connection. The upload is accepted only when the backend has decrypted its
        # routing envelope and checked its signature, so it costs what a real one costs.
        questions, exchanges = proxied_session(extension, env, port, args.breakdown_questions)
        pairs = question_exchanges(questions, exchanges)
        clean = [(n, q, pair) for n, (q, pair) in enumerate(zip(questions, pairs)) if pair is not None]
        if not clean:
            raise SystemExit("no question of the proxied session made one upload and one fetch")
        upload, fetch = clean[-1][2]

        def accepted(what):
            def check(body):
                if answer_code(body) != 0:
                    raise SystemExit(f"the replayed {what} was not answered with code 0: {body[:200]!r}")
            return check

        def decrypted(body):
            accepted("chat upload")(body)
            reply_id = json.loads(body)["data"]
            entry = next((c for c in inspect(port)["chats"] if c.get("replyId") == reply_id), None)
            if entry is None or not entry["checks"].get("decrypt") or entry["verdict"] != "accepted":
                raise SystemExit(f"the backend did not decrypt and accept the replayed upload: {entry}")

        # 1. End to end, one question at a time: just before the floor is replayed, so that both
        # see the machine at the same pace (a shared machine's pace moves within minutes).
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
        os.wait4(session.pid, 0)
        first, rest = timings[0], timings[1:]

        upload_rtt = round_trip_ms(port, upload["request"], check=decrypted)
        fetch_rtt = round_trip_ms(port, fetch["request"], check=accepted("result fetch"))
        # In a session the fetch follows a 1 s wait, after which the backend's thread, and the
        # processor it sleeps on, wake from a second of quiet: on a virtual machine that alone
        # costs several times a back-to-back round trip, whoever the client is. The next upload
        # follows that fetch, and its handler (RSA, MD5, JSON) has not run for a second either.
        # The floor replays the two the way a session sends them.
        quiet_fetch_rtt, session_upload_rtt = session_round_trips(port, upload["request"], fetch["request"])
        floor = 1000 + session_upload_rtt + quiet_fetch_rtt
        warm_floor = 1000 + upload_rtt + quiet_fetch_rtt
        # The stand-in form the floor used to hold, which the backend rejects before any RSA work.
        form, form_type = multipart([("sign", "0" * 32), ("decrypt", "A" * 172), ("content", "{}"),
                                     ("pkgName", "com.example"), ("uId", "0" * 32)])
        fake_rtt = round_trip_ms(port, post_request(port, "/v5/chatgpt", form, form_type))

        # 3b. Where a question's time goes, from the proxy's timestamps (later questions only).
        parts = collections.defaultdict(list)
        for n, (written, read), (up, down) in clean:
            if n == 0:
                continue
            parts["before"].append(up["arrived"] - written)
            parts["upload"].append(up["answered"] - up["arrived"])
            parts["between"].append(down["arrived"] - up["answered"] - 1.0)
            parts["fetch"].append(down["answered"] - down["arrived"])
            parts["after"].append(read - down["answered"])
        breakdown = {name: statistics.median(values) * 1000 for name, values in parts.items()}

        # 4. Peak resident memory over many questions.
        rss_env = dict(env, ORVIL_CHAT_POLL_INTERVAL_MS="0")
        lines = "".join(intent_line(n) for n in range(args.rss_questions))
        result = subprocess.run(["/usr/bin/time", "-v", extension, "session"], env=rss_env, input=lines,
                                capture_output=True, text=True)
        answered = sum(1 for line in result.stdout.splitlines() if '"dialog"' in line)
        peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))

        median = statistics.median(rest)
        print(f"questions answered end to end: {len(timings)} (one session; the identifier was requested"
              f" by an earlier one)")
        print(f"  first question:            {first:8.1f} ms")
        print(f"  later questions, median:   {median:8.1f} ms  (min {min(rest):.1f}, max {max(rest):.1f})")
        print(f"protocol floor per question: {floor:8.1f} ms  (1000 ms poll wait + fetch after 1 s of"
              f" quiet {quiet_fetch_rtt:.2f} ms + the next upload as soon as the fetch is answered"
              f" {session_upload_rtt:.2f} ms on loopback: a real upload and fetch of this run, replayed"
              f" on a kept-alive connection the way a session sends them, medians of 15; the backend"
              f" decrypts and accepts the upload; back to back the upload took {upload_rtt:.2f} ms"
              f" (median of 200), the fetch {fetch_rtt:.2f} ms, and the rejected stand-in form"
              f" {fake_rtt:.2f} ms)")
        print(f"client overhead per question (median): {median - floor:.1f} ms"
              f"  (over a floor with the back-to-back upload: {median - warm_floor:.1f} ms)")
        if breakdown:
            client = breakdown["before"] + breakdown["between"] + breakdown["after"]
            print(f"  where it goes (a separate session of {len(questions)} questions through a"
                  f" recording proxy, medians of {len(parts['before'])} later questions): question"
                  f" written to upload sent {breakdown['before']:.2f} ms, upload answered to fetch"
                  f" sent {breakdown['between']:.2f} ms over the 1000 ms wait, fetch answered to"
                  f" dialog read {breakdown['after']:.2f} ms; client {client:.2f} ms in all; the"
                  f" backend through the proxy: upload {breakdown['upload']:.2f} ms, fetch"
                  f" {breakdown['fetch']:.2f} ms")
        if upload_rtt > 5 or quiet_fetch_rtt > 5 or session_upload_rtt > 5:
            print("note: the backend answers kept-alive requests only after the client's delayed ACK"
                  " (Nagle on its socket), so round trips and the overhead above are not meaningful;"
                  " the server needs TCP_NODELAY")
        print(f"CPU per later question at poll wait 0 (user + system): {cpu_user + cpu_system:.2f} ms"
              f" (user {cpu_user:.2f}, system {cpu_system:.2f}; a session of {1 + later} questions"
              f" {many_user + many_system:.0f} ms against {single_user + single_system:.0f} ms for a"
              f" session of one question, medians of 5, poll wait 0)")
        print(f"CPU per later question at the real 1 s poll wait (user + system):"
              f" {(real_many - real_single) / real_later:.2f} ms (user {real_user:.2f}, system"
              f" {real_system:.2f}; a session of {1 + real_later} questions asked one at a time"
              f" {real_many:.0f} ms against {real_single:.0f} ms for a session of one, medians of"
              f" {args.real_wait_runs}; context switches per later question {real_switches:.1f})")
        if asked:
            names = sorted(set().union(*(a[3] for a in asked)))
            print(f"threads woken per later question at the real wait: {statistics.median(a[0] for a in asked):.0f}"
                  f" threads, put on a processor {statistics.median(a[1] for a in asked):.0f} times,"
                  f" {statistics.median(a[2] for a in asked):.0f} µs on one ("
                  + ", ".join(f"{name} {statistics.median(a[3][name] for a in asked):.0f}" for name in names)
                  + f"; medians of {len(asked)} questions, from the kernel's per-thread schedstat);"
                  f" during the poll's wait (0.05 to 0.99 s after the question was written) the"
                  f" most threads on a processor in one question: {max(w[0] for w in waiting)},"
                  f" times put on one {max(w[1] for w in waiting)}, {max(w[2] for w in waiting):.0f} µs")
        print(f"context switches per later question: {switches_per_question:.1f}")
        if syscalls is not None:
            busiest = sorted(((count, name) for name, count in syscalls.items() if count >= 0.5),
                             reverse=True)
            print(f"system calls per later question: {sum(c for c, _ in busiest):.0f} ("
                  + ", ".join(f"{name} {count:.1f}" for count, name in busiest) + ")")
        else:
            print("system calls per later question: (strace is not installed)")
        if instructions is not None:
            print(f"user-space instructions per later question: {instructions[0] / 1e6:.2f} M,"
                  f" heap allocations {instructions[1]:.0f} (callgrind and memcheck; a session of one"
                  f" question: {instructions[2] / 1e6:.1f} M instructions)")
        else:
            print("user-space instructions per later question: (valgrind is not installed)")
        print(f"start-up: perform to its first request {to_first_request:.1f} ms, to its exit"
              f" {perform_total:.1f} ms (poll wait 0), CPU {perform_cpu:.1f} ms; --help alone"
              f" {help_total:.1f} ms (median of 7)")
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
