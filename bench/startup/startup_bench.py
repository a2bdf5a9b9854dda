#!/usr/bin/env python3
"""Start-up of the two extension programs, split into what the shared libraries cost and what the
programs add above them.

1. Library floors: an empty C++ program, the same linked to libcrypto, ICU and libplist, and linked
   to every shared library the extensions load at start (those plus libcurl and its dependencies).
   CPU time (user + system) and minor page faults, from the kernel's accounting of the exited
   process.
2. `--help` of both programs: start-up and nothing else.
3. `OrvilIntentsExtension perform` until its first request (the question's chat request; its
   analytics uploads start a moment later) arrives at a listener of our own that passes it on to
   the backend, and `OrvilNotificationService handle` (no media) until its push report
   arrives: time since the start, and the CPU time and page faults the process had spent by then
   (read from /proc when the request arrives); the whole process too, and `handle` to its content.
4. With valgrind on the machine: user-space instructions until the first connect(), split by the
   library they ran in (the dynamic loader's are the cost of loading and relocating the libraries).

Medians of RUNS runs each. The machine may be shared: CPU figures move with the load (given at the
top), page faults and instructions do not.

Usage: bench/startup/startup_bench.py [--build-dir build/default] [--runs 21]
"""

import argparse
import glob
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from first_request import FirstRequest, start_listener  # noqa: E402

MINFLT_AFTER_NAME = 7  # minflt, the 10th field of /proc/PID/stat, is the 8th after "(name)"


def spent_so_far(pid):
    """CPU milliseconds (every thread's run time, exact) and minor page faults of a running process."""
    try:
        cpu_ns = 0
        for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
            with open(stat) as f:
                cpu_ns += int(f.read().split()[0])
        with open(f"/proc/{pid}/stat") as f:
            faults = int(f.read().rsplit(")", 1)[1].split()[MINFLT_AFTER_NAME])
        return cpu_ns / 1e6, faults
    except (OSError, IndexError, ValueError):
        return float("nan"), float("nan")


def run_whole(command, env):
    """CPU milliseconds, minor page faults and wall milliseconds of one whole run."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = (time.monotonic() - start) * 1000
    if status != 0:
        raise SystemExit(f"{command[0]} failed (status {status})")
    return (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt, wall


def run_to_first_request(command, env, upstream=None):
    """Wall ms to the first request, CPU ms and faults by then, whole CPU ms and faults, wall ms to
    the first line on stdout. With `upstream`, the listener passes the requests on to the backend
    on that port."""
    spent = {}
    pid = None
    FirstRequest.reset(upstream, lambda: spent.update(zip(("cpu", "faults"), spent_so_far(pid))))
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pid = process.pid
    process.stdout.readline()
    first_line = (time.monotonic() - start) * 1000
    process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit(f"{' '.join(command)} failed (status {status})")
    if FirstRequest.arrived is None:
        raise SystemExit(f"{' '.join(command)} made no request")
    return ((FirstRequest.arrived - start) * 1000, spent.get("cpu", float("nan")),
            spent.get("faults", float("nan")),
            (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt, first_line)


def medians(samples):
    return [statistics.median(column) for column in zip(*samples)]


def instructions_to_first_connect(command, env, work):
    """User-space instructions until the first connect(), by shared object (callgrind)."""
    out = os.path.join(work, "callgrind.out")
    for old in glob.glob(out + "*"):
        os.remove(old)
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=connect",
                    f"--callgrind-out-file={out}"] + command, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    parts = sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    if not parts:
        return None
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100", parts[0]],
                               capture_output=True, text=True).stdout
    total = int(re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", annotated).group(1).replace(",", ""))
    by_object = {}
    for row in annotated.splitlines():
        found = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+\S.*\[(.+)\]$", row)
        if found:
            name = os.path.basename(found.group(2))
            by_object[name] = by_object.get(name, 0) + int(found.group(1).replace(",", ""))
    return total, by_object


def floor_programs(work):
    """Empty C++ programs linked to the extensions' shared libraries, without letting the linker
    drop any of them."""
    source = os.path.join(work, "empty.cpp")
    with open(source, "w") as f:
        f.write("int main() { return 0; }\n")
    floors = {
        "empty C++ program": [],
        "+ libcrypto, ICU, libplist": ["-lcrypto", "-licuuc", "-lplist-2.0"],
        "+ libcurl (all the extensions load)": ["-lcrypto", "-licuuc", "-lplist-2.0", "-lcurl"],
    }
    programs = {}
    for n, (name, libraries) in enumerate(floors.items()):
        program = os.path.join(work, f"floor{n}")
        subprocess.run(["c++", "-O2", source, "-o", program, "-Wl,--no-as-needed"] + libraries,
                       check=True)
        programs[name] = program
    return programs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()

    apps = os.path.join(args.build_dir, "apps")
    extension = os.path.abspath(os.path.join(apps, "OrvilIntentsExtension", "OrvilIntentsExtension"))
    service = os.path.abspath(os.path.join(apps, "OrvilNotificationService", "OrvilNotificationService"))
    host = os.path.join(apps, "orvil-host", "orvil-host")
    backend = os.path.join(apps, "orvil-backend", "orvil-backend")
    for program in (extension, service, host, backend):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built (cmake --build --preset default)")

    work = tempfile.mkdtemp(prefix="orvil-startup.")
    server = listener = None
    try:
        listener = start_listener()
        first_url = f"http://127.0.0.1:{listener.server_address[1]}/"

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        data = os.path.join(work, "backend")
        os.makedirs(data)
        server = subprocess.Popen([backend, "--port", str(port), "--data", data, "--polls-until-ready", "1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):  # up once it accepts; it writes its key files before that
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        base = f"http://127.0.0.1:{port}/"
        # XDG_CONFIG_HOME: a folder of the run's own, so that the user's orvil.conf stays out.
        env = dict(os.environ, ORVIL_HOME=os.path.join(work, "home"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), ORVIL_CHAT_TEST_BASE_URL=base,
                   ORVIL_ANALYTICS_TEST_BASE_URL=base, ORVIL_PUSH_TEST_BASE_URL=base,
                   ORVIL_CHAT_POLL_INTERVAL_MS="0")
        env["ORVIL_CHAT_PUBLIC_KEY"] = subprocess.check_output(
            [backend, "--print-public-key", "--data", data], text=True).strip()
        subprocess.check_call([host, "setup"], env=env, stdout=subprocess.DEVNULL)
        subprocess.check_call([host, "defaults", "write", "OrvilIntentsExtension", "isServiceDebugForTest",
                               "-bool", "true"], env=env, stdout=subprocess.DEVNULL)
        perform = [extension, "perform", "continue", "--text", "Start-up question?"]
        # The first question ever asked also requests the identifier; later starts do not.
        run_whole(perform, env)
        # Both of perform's servers are the listener, which passes each request on to the backend:
        # its first request is whichever comes first (the chat request; analytics uploads wait
        # a moment), and the question goes on as usual.
        perform_env = dict(env, ORVIL_ANALYTICS_TEST_BASE_URL=first_url, ORVIL_CHAT_TEST_BASE_URL=first_url)

        payload = os.path.join(work, "push.json")
        with open(payload, "w") as f:
            f.write('{"aps":{"alert":{"title":"Bench","body":"Start-up"},"mutable-content":1},"msgId":1}')
        handle = [service, "handle", payload]
        handle_env = dict(env, ORVIL_PUSH_BASE_URL=first_url)

        floors = floor_programs(work)
        print(f"load average at the start: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print(f"{'':44} {'CPU (ms)':>9} {'page faults':>12} {'wall (ms)':>10}")
        for name, program in floors.items():
            cpu, faults, wall = medians([run_whole([program], env) for _ in range(args.runs)])
            print(f"{'floor: ' + name:44} {cpu:9.1f} {faults:12.0f} {wall:10.1f}")
        for name, command in (("OrvilIntentsExtension --help", [extension, "--help"]),
                              ("OrvilNotificationService --help", [service, "--help"])):
            cpu, faults, wall = medians([run_whole(command, env) for _ in range(args.runs)])
            print(f"{name:44} {cpu:9.1f} {faults:12.0f} {wall:10.1f}")

        rows = (("perform", perform, perform_env, port), ("handle (no media)", handle, handle_env, None))
        for name, command, run_env, upstream in rows:
            to_first, cpu_first, faults_first, cpu, faults, line = medians(
                [run_to_first_request(command, run_env, upstream) for _ in range(args.runs)])
            print(f"{name + ' to its first request':44} {cpu_first:9.1f} {faults_first:12.0f} {to_first:10.1f}")
            print(f"{name + ', whole process':44} {cpu:9.1f} {faults:12.0f}")
            if command is handle:
                print(f"{name + ' to its content':44} {'':9} {'':12} {line:10.1f}")
        print(f"(medians of {args.runs} runs; CPU = user + system of every thread, page faults = minor"
              f" faults; at the first request, perform's chat request and handle's the push"
              f" report, both are read from /proc as it arrives)")

        if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
            for name, command, run_env, upstream in rows:
                FirstRequest.reset(upstream)
                counted = instructions_to_first_connect(command, run_env, work)
                if counted is None:
                    continue
                total, by_object = counted
                busiest = sorted(by_object.items(), key=lambda item: -item[1])[:5]
                print(f"instructions of {name} to its first connect: {total / 1e6:.1f} M ("
                      + ", ".join(f"{obj} {count / 1e6:.1f} M" for obj, count in busiest) + ")")
        else:
            print("instructions: (valgrind is not installed)")
    finally:
        if listener is not None:
            listener.shutdown()
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
