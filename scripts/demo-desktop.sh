# The push part of scripts/demo, and a question asked through the launcher's KRunner interface, on
# a desktop of its own (sourced by scripts/demo --desktop, which
# has built the programs, started the stand-in backend at $base and set up the host's settings).
# Everything runs in $work: an Xvfb display, a private session bus, the dunst notification server,
# the attachment cache; the screenshot goes to build/demo/.

for tool in Xvfb dbus-daemon dbus-send busctl dunst import ffmpeg; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# The push report goes to the stand-in whatever the debug switches say.
export ORVIL_PUSH_BASE_URL="$base"
export XDG_CACHE_HOME="$work/cache"

# A display picked by Xvfb itself, so a desktop already on this machine is left alone.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
desktop_pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "demo: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

# A session bus of the demo's own; the user's session bus is not touched.
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
desktop_pids+=("$(head -n 1 "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus")"

cat >"$work/dunstrc" <<'DUNSTRC'
[global]
    width = 520
    height = 300
    origin = top-right
    offset = 30x30
    font = DejaVu Sans 14
    frame_width = 2
    frame_color = "#e08a1e"
    padding = 14
    horizontal_padding = 14
    icon_position = left
    min_icon_size = 112
    max_icon_size = 112
    format = "<b>%s</b>\n%b"
    markup = full
    show_indicators = no
[urgency_normal]
    background = "#23262e"
    foreground = "#f2f2f2"
    timeout = 0
DUNSTRC
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
desktop_pids+=($!)
# Whether NAME has an owner on the demo's session bus.
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:"$1" 2>/dev/null | grep -q 'boolean true'
}
# Waits up to 10 s for NAME to be taken; else says WHAT did not start, shows LOG and stops.
wait_for_name() {
  for _ in $(seq 1 100); do
    owned "$1" && return 0
    sleep 0.1
  done
  echo "demo: $2 did not start:" >&2
  cat "$3" >&2
  exit 1
}
wait_for_name org.freedesktop.Notifications dunst "$work/dunst.log"

echo
echo "== A push with a message id and a picture, shown on the desktop (display $DISPLAY)"
# A 128x128 picture: an orange disc on a violet gradient.
python3 - "$work/media/orvil-push.png" <<'PY'
import struct, sys, zlib
size = 128
rows = []
for y in range(size):
    row = bytearray([0])
    for x in range(size):
        inside = (x - 64) ** 2 + (y - 64) ** 2 < 44 ** 2
        row += bytes((240, 150, 30) if inside else (70 + y, 40, 150 + x // 2))
    rows.append(bytes(row))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
push_payload='{"aps":{"alert":{"title":"Orvil","subtitle":"Push demo","body":"A picture for you & a <b>markup</b> test"},"mutable-content":1},"msgId":20240501,"picUrl":"'"${base}"'media/orvil-push.png"}'
echo "push: $push_payload"
echo
echo "Content shown to the user:"
printf '%s' "$push_payload" | "$notification" handle - --show

echo
echo "Arrival report as the push-report server decoded it:"
curl -fsS "${base}inspect" |
  python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["pushReports"][-1], indent=2, ensure_ascii=False))'

echo
echo "== A push with a movie: the desktop shows its text at once, then a poster from its first second"
# A 1-second MPEG-4 movie (ffmpeg's test pattern), made here rather than shipped.
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg4 \
  "$work/media/orvil-movie.mp4"
movie_payload='{"aps":{"alert":{"title":"Orvil","subtitle":"Movie demo","body":"A movie: its poster shows, Play opens it"},"mutable-content":1},"msgId":20240503,"picUrl":"'"${base}"'media/orvil-movie.mp4"}'
echo "push: $movie_payload"
echo
echo "Content shown to the user:"
printf '%s' "$movie_payload" | "$notification" handle - --show
echo "Poster and movie kept for the notification server:"
ls -lt "$XDG_CACHE_HOME/orvil/attachments" | grep -E '\.(png|mp4)$' | head -n 2

echo
echo "== The same through a real push chain: orvil-backend -> push service -> distributor -> connector"
# The tests' stand-in push service and UnifiedPush distributor (no distributor is packaged for
# Debian), on the demo's session bus.
cmake --build --preset default -j2 --target orvil-push-standin >/dev/null
build/default/tests/OrvilNotificationService/orvil-push-standin >"$work/standin.out" 2>"$work/standin.log" &
desktop_pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^ready ' "$work/standin.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready ' "$work/standin.out" || { echo "demo: the push stand-in did not start:" >&2; cat "$work/standin.log" >&2; exit 1; }
subscription="$("$notification" push register)"
echo "subscription: $subscription"
"$notification" push serve --show --exit-when-idle 3 >"$work/push-serve.out" 2>"$work/push-serve.log" &
serve_pid=$!
desktop_pids+=("$serve_pid")
chain_payload='{"aps":{"alert":{"title":"Orvil","subtitle":"Through UnifiedPush","body":"Encrypted by the server, decrypted here"},"mutable-content":1},"msgId":20240502,"picUrl":"'"${base}"'media/orvil-push.png"}'
for _ in $(seq 1 100); do
  "$notification" push subscription >/dev/null 2>&1 &&
    owned "${ORVIL_HOST_BUNDLE_ID:-com.kelmo.orvil}.OrvilNotificationService" && break
  sleep 0.1
done
echo "POST ${base}admin/push:"
curl -fsS -X POST "${base}admin/push" -H 'Content-Type: application/json' \
  -d '{"subscription":'"$subscription"',"payload":'"$chain_payload"',"ttl":60,"urgency":"normal"}'
echo
for _ in $(seq 1 100); do
  [ -s "$work/push-serve.out" ] && break
  sleep 0.1
done
echo "Content shown by push serve:"
cat "$work/push-serve.out"
echo "What the backend sent, as /inspect shows it:"
curl -fsS "${base}inspect" |
  python3 -c 'import json, sys; e = json.load(sys.stdin)["pushSends"][-1]; print(json.dumps({k: e[k] for k in ("endpoint", "status", "bodyBytes", "contentEncoding", "recordSize", "vapid")}, indent=2))'
wait "$serve_pid" 2>/dev/null || true

echo
echo "== A question typed in the launcher: KRunner asks the intents extension's D-Bus runner"
"$extension" serve --exit-when-idle 120 2>"$work/serve.log" &
desktop_pids+=($!)
wait_for_name com.kelmo.orvil.OrvilIntentsExtension "the intents service" "$work/serve.log"
query="orvil how tall is Everest"
matches="$(busctl --user --json=short call com.kelmo.orvil.OrvilIntentsExtension /runner \
  org.kde.krunner1 Match s "$query")"
match_id="$(printf '%s' "$matches" | python3 -c 'import json, sys; m = json.load(sys.stdin)["data"][0]; print(m[0][0]); print("KRunner offers:", m[0][1], file=sys.stderr)')"
echo "typed: $query"
busctl --user call com.kelmo.orvil.OrvilIntentsExtension /runner org.kde.krunner1 Run ss \
  "$match_id" ""
echo "run: $match_id (the answer comes as a notification)"

# dunst draws the notifications on its own time: wait until it says all four are displayed.
for _ in $(seq 1 300); do
  [ "$(dunstctl count displayed 2>/dev/null || echo 0)" -ge 4 ] && break
  sleep 0.1
done
sleep 0.5
mkdir -p build/demo
screenshot="$PWD/build/demo/desktop-notification.png"
import -display "$DISPLAY" -window root "$screenshot"
echo
echo "== The notifications as the desktop showed them: $screenshot"
