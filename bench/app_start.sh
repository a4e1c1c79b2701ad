#!/usr/bin/env bash
# App's start through tavo-host, headless on the software renderer and the scripted fake core,
# beside a bare Qt Quick window's start (tavo_ui_start_peer: one text in a window of the same
# size) in the same run. Per round and layout (desktop 1120x720, phone 390x844, TV 1920x1080), a
# signed-in user, from the splash page as the host starts App: from the host's start to App's first frame and to the first
# frame that shows the home page's state, once with an empty QML disk cache ("cold", a first
# start) and once with the cache that run left ("warm"); the peer to its first frame. The rounds
# alternate the sides; medians are printed with the load average. Then, unless
# TAVO_BENCH_CALLGRIND=0, a cold and a warm run per layout under callgrind: the instructions from
# the host's start to the first frame and to the home's frame, which a loaded machine does not
# change. Context switches are App's process's own (voluntary and involuntary, to exit).
#   bench/app_start.sh [release build folder]   (build tavo-host App tavo_fake_core tavo_ui_start_peer)
#   TAVO_BENCH_ROUNDS=3 sets the rounds; TAVO_BENCH_LAYOUTS="desktop tv" the layouts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
rounds="${TAVO_BENCH_ROUNDS:-3}"
layouts="${TAVO_BENCH_LAYOUTS:-desktop mobile tv}"
host="$build/host/tavo-host"
app="$build/ui/shell/libApp.so"
core="$build/testing/fake_core/libtavo_fake_core.so"
peer="$build/ui/shell/tavo_ui_start_peer"
scripts="$root/testing/fake_core/scripts"
for f in "$host" "$app" "$core" "$peer"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "needs $f (build tavo-host App tavo_fake_core tavo_ui_start_peer)"; exit 1; }
done
command -v python3 >/dev/null || { echo "needs python3"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8 TAVO_NO_SECRET_SERVICE=1

size() { case "$1" in desktop) echo 1120x720 ;; mobile) echo 390x844 ;; tv) echo 1920x1080 ;; esac; }
# The home's state as the layout shows it on the fake core's script, and that script.
home_object() { case "$1" in tv) echo tvCardTitle ;; mobile) echo statusText ;; *) echo connectLabel ;; esac; }
home_text() { case "$1" in tv) echo "Not protected" ;; mobile) echo "Tap to start" ;; *) echo "Connect" ;; esac; }
home_script() { case "$1" in tv) echo tv_home.json ;; *) echo sheet.json ;; esac; }

# One start of App: layout, run name, cache folder, optional command in front (valgrind).
# Prints "first_frame_ms home_ms voluntary_switches involuntary_switches".
start_app() {
  local layout=$1 name=$2 cache=$3
  shift 3
  local state="$work/$name-state" times="$work/$name-times.json"
  rm -rf "$state" "$times"
  mkdir -m 700 "$state"
  printf '{"tavoapp.com.tavo.cc/token": "tok-bench", "tavoapp.com.tavo.cc/needHomeFirstAnimation": false}' >"$state/preferences.json"
  printf '[{"shown_at": {"object": "%s", "text": "%s", "path": "%s", "timeout_ms": 300000}}]' \
    "$(home_object "$layout")" "$(home_text "$layout")" "$times" >"$work/$name-steps.json"
  env XDG_CACHE_HOME="$cache" TAVO_UI_WINDOW="$(size "$layout")" \
    TAVO_FAKE_CORE_SCRIPT="$scripts/$(home_script "$layout")" TAVO_FAKE_CORE_JOURNAL="$work/$name-journal.jsonl" \
    python3 - "$times" "$@" "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$state" \
    --layout "$layout" --headless --steps "$work/$name-steps.json" \
    3>&1 >"$work/$name-out.txt" 2>"$work/$name-err.txt" <<'PY'
import json, os, resource, subprocess, sys, time
times, cmd = sys.argv[1], sys.argv[2:]
start = time.time_ns() // 1000
rc = subprocess.call(cmd)
use = resource.getrusage(resource.RUSAGE_CHILDREN)
out = os.fdopen(3, "w")
if rc != 0 or not os.path.exists(times):
    print("failed", rc, file=out)
    sys.exit(1)
t = json.load(open(times))
print("%.1f %.1f %d %d" % ((t["first_frame_us"] - start) / 1000, (t["shown_us"] - start) / 1000,
                           use.ru_nvcsw, use.ru_nivcsw), file=out)
PY
}
start_peer() {
  python3 - "$peer" "$(size "$1")" <<'PY'
import json, subprocess, sys, time
start = time.time_ns() // 1000
out = subprocess.run(sys.argv[1:], capture_output=True, text=True, check=True).stdout
print("%.1f" % ((json.loads(out)["first_frame_us"] - start) / 1000))
PY
}
fail_run() { echo "FAIL: $1"; tail -n 20 "$work/$1-err.txt" "$work/$1-out.txt"; exit 1; }

results="$work/results"
: >"$results"
for i in $(seq "$rounds"); do
  for layout in $layouts; do
    cache="$work/cache-$layout-$i"
    mkdir -p "$cache"
    r=$(start_app "$layout" "cold-$layout-$i" "$cache") || fail_run "cold-$layout-$i"
    echo "cold-$layout $r" >>"$results"
    r=$(start_app "$layout" "warm-$layout-$i" "$cache") || fail_run "warm-$layout-$i"
    echo "warm-$layout $r" >>"$results"
    echo "peer-$layout $(start_peer "$layout")" >>"$results"
  done
done
load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$results" "$rounds" "$load" "$layouts" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *v = line.split()
    rows.setdefault(name, []).append([float(x) for x in v])
rounds, load, layouts = sys.argv[2], sys.argv[3], sys.argv[4].split()
med = lambda name, col: statistics.median(r[col] for r in rows[name])
span = lambda name, col: "%.0f-%.0f" % (min(r[col] for r in rows[name]), max(r[col] for r in rows[name]))
print("App's start, %s rounds, load average %s (ms from the host's start; median, range)" % (rounds, load))
for layout in layouts:
    peer = med("peer-" + layout, 0)
    print("%-8s peer (bare Qt Quick window) first frame %6.0f ms (%s)" % (layout, peer, span("peer-" + layout, 0)))
    for side in ("cold", "warm"):
        n = side + "-" + layout
        print("%-8s %s: first frame %6.0f ms (%s, %.2fx the peer), home %6.0f ms (%s); "
              "context switches %d voluntary, %d involuntary"
              % (layout, side, med(n, 0), span(n, 0), med(n, 0) / peer, med(n, 1), span(n, 1), med(n, 2), med(n, 3)))
PY

[ "${TAVO_BENCH_CALLGRIND:-1}" = 0 ] && exit 0
command -v valgrind >/dev/null || { echo "callgrind skipped: needs valgrind"; exit 0; }
echo "Instructions (callgrind; millions, host start to the frame)"
for layout in $layouts; do
 for side in cold warm; do
  cache="$work/cache-$layout-1"
  [ "$side" = warm ] || { cache="$work/cache-cg-$layout"; mkdir -p "$cache"; }
  out="$work/cg-$side-$layout"
  mkdir -p "$out"
  # A dump at each drawn frame: the first dump ends at the first frame, and the home's frame
  # is the shown_frame-th.
  start_app "$layout" "cg-$side-$layout" "$cache" valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" \
    --dump-before='QQuickWindow::frameSwapped()' >/dev/null || fail_run "cg-$side-$layout"
  python3 - "$out" "$work/cg-$side-$layout-times.json" "$layout $side" <<'PY'
import glob, json, re, sys
out, times, layout = sys.argv[1:4]
shown = json.load(open(times))["shown_frame"]
dumps = {}
for f in glob.glob(out + "/cg.*"):
    m = re.search(r"\.(\d+)$", f)
    part = int(m.group(1)) if m and "." in f[len(out) + 4:] else 0
    for line in open(f, errors="replace"):
        if line.startswith("summary:") or line.startswith("totals:"):
            dumps.setdefault(part, int(line.split()[1]))
            break
# Dump 1 holds the instructions before the first frame; the n-th frame ends dump n.
parts = sorted(p for p in dumps if p >= 1)
first = dumps[parts[0]]
home = sum(dumps[p] for p in parts[:shown])
print("%-13s first frame %7.1f M, home (frame %d) %7.1f M" % (layout, first / 1e6, shown, home / 1e6))
PY
 done
done
