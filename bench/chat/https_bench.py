#!/usr/bin/env python3
"""HTTPS beside HTTP: what a question costs over each, in the same run.

Starts two orvil-backend servers on loopback, one over plain HTTP and one over HTTPS on its own
self-signed certificate (--tls-self-signed, trusted by the extension through ORVIL_CA_FILE),
each with every answer ready at the first poll, and for each of them, taken in turns:

1. CPU per later question: the CPU time (user and system, from the kernel's accounting of the
   exited process) of sessions of 1 + LATER questions against sessions of one question, the
   median of RUNS of each, poll wait 0 ms;
2. latency per later question: the median time from writing a later question to reading its
   dialog line, in sessions of 1 + LATER questions asked one at a time (poll wait 0 ms);
3. the first question: its latency in a fresh session (the TLS handshakes of the chat and
   analytics connections fall in it), and the CPU of a session of one question; the HTTPS figure
   minus the HTTP one is what the handshakes cost.

Each session is a fresh process; the identifier request is taken by a session before the
measured ones, so that all start alike. Usage: bench/chat/https_bench.py [--build-dir
build/default] [--later 19] [--runs 5]. Everything it writes goes to a temporary folder that is
removed afterwards.
"""

import argparse
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_bench import ask, cpu_ms, free_port, session_cpu  # noqa: E402


def wait_until_up(url, process, context):
    for _ in range(200):
        if process.poll() is not None:
            raise SystemExit("orvil-backend did not start")
        try:
            urllib.request.urlopen(url + "inspect", timeout=1, context=context).read()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("orvil-backend did not answer")


def latencies(extension, env, count):
    """Seconds from writing each question to reading its dialog, in one session."""
    session = subprocess.Popen([extension, "session"], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    times = [end - start for start, end in (ask(session, n) for n in range(count))]
    session.stdin.close()
    os.wait4(session.pid, 0)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--later", type=int, default=19)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    apps = os.path.join(args.build_dir, "apps")
    extension = os.path.join(apps, "OrvilIntentsExtension", "OrvilIntentsExtension")
    host = os.path.join(apps, "orvil-host", "orvil-host")
    backend = os.path.join(apps, "orvil-backend", "orvil-backend")
    for program in (extension, host, backend):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built (cmake --build --preset default)")

    work = tempfile.mkdtemp(prefix="orvil-https-bench.")
    servers = []
    try:
        envs = {}
        for scheme in ("http", "https"):
            data = os.path.join(work, scheme, "backend")
            os.makedirs(data)
            port = free_port()
            extra = ["--tls-self-signed"] if scheme == "https" else []
            server = subprocess.Popen([backend, "--port", str(port), "--data", data] + extra,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            servers.append(server)
            base = f"{scheme}://127.0.0.1:{port}/"
            context = None
            env = dict(os.environ, ORVIL_HOME=os.path.join(work, scheme, "home"),
                       ORVIL_CHAT_TEST_BASE_URL=base, ORVIL_ANALYTICS_TEST_BASE_URL=base,
                       ORVIL_PUSH_TEST_BASE_URL=base, ORVIL_CHAT_POLL_INTERVAL_MS="0")
            env.pop("ORVIL_CA_FILE", None)
            if scheme == "https":
                cert = os.path.join(data, "tls", "cert.pem")
                for _ in range(100):
                    if os.path.exists(cert):
                        break
                    time.sleep(0.05)
                context = ssl.create_default_context(cafile=cert)
                env["ORVIL_CA_FILE"] = cert
            wait_until_up(base, server, context)
            env["ORVIL_CHAT_PUBLIC_KEY"] = subprocess.check_output(
                [backend, "--print-public-key", "--data", data], text=True).strip()
            subprocess.check_call([host, "setup"], env=env, stdout=subprocess.DEVNULL)
            subprocess.check_call([host, "defaults", "write", "OrvilIntentsExtension",
                                   "isServiceDebugForTest", "-bool", "true"], env=env,
                                  stdout=subprocess.DEVNULL)
            session_cpu(extension, env, 1)  # takes the identifier
            envs[scheme] = env

        figures = {scheme: {"single": [], "many": [], "later": [], "first": []} for scheme in envs}
        for _ in range(args.runs):
            for scheme, env in envs.items():  # in turns, so both see the same machine
                f = figures[scheme]
                f["single"].append(sum(cpu_ms(session_cpu(extension, env, 1))))
                f["many"].append(sum(cpu_ms(session_cpu(extension, env, 1 + args.later))))
                times = latencies(extension, env, 1 + args.later)
                f["first"].append(times[0] * 1000)
                f["later"].extend(t * 1000 for t in times[1:])

        median = statistics.median
        print(f"each: sessions of 1 + {args.later} questions and of one question, {args.runs} runs of each "
              "in turns, poll wait 0 ms; HTTPS on orvil-backend --tls-self-signed through ORVIL_CA_FILE")
        print(f"{'':34}{'HTTP':>10}{'HTTPS':>10}{'HTTPS - HTTP':>15}")
        rows = []
        for label, key in (("CPU per later question (ms)", "cpu"),
                           ("latency per later question (ms)", "later"),
                           ("first question's latency (ms)", "first"),
                           ("CPU of a one-question session (ms)", "single")):
            values = {}
            for scheme in envs:
                f = figures[scheme]
                if key == "cpu":
                    values[scheme] = (median(f["many"]) - median(f["single"])) / args.later
                else:
                    values[scheme] = median(f[key])
            rows.append((label, values["http"], values["https"]))
        for label, http, https in rows:
            print(f"{label:34}{http:10.2f}{https:10.2f}{https - http:+15.2f}")
        print("(medians; the first question's extra over HTTPS is the handshakes of the connections it opens)")
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
