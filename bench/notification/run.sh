#!/usr/bin/env bash
# Peak resident memory and time to content of `OrvilNotificationService handle` attaching a 45 MB
# MPEG-4 movie and a 9 MB PNG served on loopback. Needs a built program (cmake --build --preset
# default) and /usr/bin/time; the media server and the push-report server are a small Python server.
#
#   bench/notification/run.sh [PROGRAM] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
program="${1:-build/default/apps/OrvilNotificationService/OrvilNotificationService}"
runs="${2:-5}"
[[ -x "$program" ]] || { echo "run.sh: build the program first ($program)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "run.sh: needs /usr/bin/time (Debian package time)" >&2; exit 1; }

exec python3 - "$program" "$runs" <<'PY'
import http.server, json, os, re, shutil, statistics, subprocess, sys, tempfile, threading, time

program, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
work = tempfile.mkdtemp(prefix="orvil-bench-")
media = os.path.join(work, "media")
os.makedirs(media)

def write_media(name, head, size):
    with open(os.path.join(media, name), "wb") as f:
        f.write(head)
        block = bytes(range(256)) * 4096  # 1 MB, not all zeros
        left = size - len(head)
        while left > 0:
            f.write(block[:left])
            left -= len(block)

write_media("movie.mp4", b"\0\0\0\x18ftypisom\0\0\x02\0", 45 * 1024 * 1024)
write_media("picture.png", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 9 * 1024 * 1024)

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=media, **kwargs)
    first_post = None  # when the run's first request (the push report) arrived

    def do_POST(self):  # the push-report server: read the report, answer like the real one
        if Handler.first_post is None:
            Handler.first_post = time.monotonic()
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b'{"code":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d/" % server.server_address[1]

env = dict(os.environ, ORVIL_HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
           ORVIL_PUSH_BASE_URL=base, ORVIL_EXIT_GRACE_SECONDS="5")
os.makedirs(env["TMPDIR"])

def watch_private(timer, peak):
    """Samples the program's private (anonymous) resident memory, the part no other process
    shares, every 2 ms: /usr/bin/time's figure also counts the shared libraries' file pages."""
    children = "/proc/%d/task/%d/children" % (timer.pid, timer.pid)
    pid = None
    while pid is None and timer.poll() is None:
        try:
            found = open(children).read().split()
            pid = int(found[0]) if found else None
        except OSError:
            return
    while pid is not None:
        try:
            for row in open("/proc/%d/status" % pid):
                if row.startswith("RssAnon:"):
                    peak[0] = max(peak[0], int(row.split()[1]))
        except OSError:
            return
        time.sleep(0.002)

def run_once(name):
    payload = os.path.join(work, "payload.json")
    with open(payload, "w") as f:
        push = {"aps": {"alert": {"title": "Bench", "body": name}, "mutable-content": 1}, "msgId": 1}
        if name != "(none)":
            push["picUrl"] = base + name
        json.dump(push, f)
    Handler.first_post = None
    start = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-v", program, "handle", payload], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    private = [0]
    watcher = threading.Thread(target=watch_private, args=(p, private))
    watcher.start()
    line = p.stdout.readline()
    shown = time.monotonic() - start
    rest, err = p.communicate()
    total = time.monotonic() - start
    watcher.join()
    if p.returncode != 0:
        sys.exit("program failed: %s" % err)
    content = json.loads(line)
    if len(content["attachments"]) != (0 if name == "(none)" else 1):
        sys.exit("unexpected attachments for %s: %s" % (name, line))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    first = (Handler.first_post - start) if Handler.first_post is not None else float("nan")
    return (rss, shown, total, (content["attachments"] or [{"type": "-"}])[0]["type"], private[0],
            first)

print("%-12s %-16s %15s %19s %17s %16s %11s" % ("media", "type", "peak RSS (KiB)",
                                                "peak private (KiB)", "to report (ms)",
                                                "to content (ms)", "total (ms)"))
# "(none)": the same push without "picUrl", for what the report and the program itself take.
for name in ("(none)", "movie.mp4", "picture.png"):
    results = [run_once(name) for _ in range(runs)]
    rss = max(r[0] for r in results)
    shown = statistics.median(r[1] for r in results) * 1000
    total = statistics.median(r[2] for r in results) * 1000
    private = max(r[4] for r in results)
    first = statistics.median(r[5] for r in results) * 1000
    print("%-12s %-16s %15d %19d %17.1f %16.0f %11.0f" % (name, results[0][3], rss, private, first,
                                                          shown, total))
help = subprocess.run(["/usr/bin/time", "-v", program, "--help"], env=env, capture_output=True, text=True)
baseline = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", help.stderr).group(1))
print("%-12s %-16s %15d %19s" % ("(--help)", "-", baseline, "-"))
print("(%d runs each: the largest peaks, median times from the start of /usr/bin/time; to report ="
      " when the push report, the program's first request, arrived; peak RSS by /usr/bin/time -v, which counts"
      " the shared libraries' pages too; peak private = largest RssAnon sampled every 2 ms)" % runs)
left = [os.path.join(d, f) for d, _, fs in os.walk(env["TMPDIR"]) for f in fs]
if left:
    print("files left behind:", left)
server.shutdown()
shutil.rmtree(work)
PY
