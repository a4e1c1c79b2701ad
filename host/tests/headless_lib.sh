# Shared by the headless checks that drive App through tavo-host on the scripted fake core.
# Sourced first, with the check's own arguments (HOST APP CORE SCRIPTS): it sets host, app,
# core and scripts, a private work folder removed at exit, fail=0, and the offscreen platform.
#   signed_in DIR [TOKEN]          a state dir with a signed-in session
#   drive NAME SCRIPT STEPS [ENV]  runs the steps on ${ROUTE:-/home}, with --layout $LAYOUT if set,
#                                  on the tunnel stand-in or, with TUNNEL_SOCKET set, the daemon there
#   check TREE ASSERTIONS          Python assertions over a saved object tree
#   wait_text OBJECT TEXT [MS]     a step that waits until the object shows the text
host="$1"; app="$2"; core="$3"; scripts="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
fail=0
signed_in() {
  mkdir -m 700 "$1"
  printf '{"tavoapp.com.tavo.cc/token": "%s"}' "${2:-tok-headless}" > "$1/preferences.json"
}
drive() {
  local name="$1" script="$2" steps="$3"; shift 3
  local tun=(--tunnel standin)
  [ -z "${TUNNEL_SOCKET:-}" ] || tun=(--tunnel daemon --tunnel-socket "$TUNNEL_SOCKET")
  printf '%s' "$steps" > "$work/$name-steps.json"
  env TAVO_FAKE_CORE_SCRIPT="$scripts/$script" TAVO_FAKE_CORE_JOURNAL="$work/$name-journal.jsonl" "$@" \
    "$host" --app "$app" --core "$core" "${tun[@]}" --state-dir "$work/$name" --route "${ROUTE:-/home}" \
    ${LAYOUT:+--layout "$LAYOUT"} --headless \
    --steps "$work/$name-steps.json" >"$work/$name-out.txt" 2>"$work/$name-err.txt" || {
      echo "FAIL: $name: host exited $?"; grep -h "TestDrive" "$work/$name-out.txt"; tail -30 "$work/$name-err.txt"; return 1; }
}
wait_text() { printf '{"wait_text": {"object": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "${3:-60000}"; }
check() {
  python3 - "$1" "$2" <<'PY'
import json, sys
tree = json.load(open(sys.argv[1]))
objs = tree["objects"]
def one(name):
    found = [o for o in objs if o["objectName"] == name]
    assert found, f"{name} not shown"
    return found[0]
def text(name): return one(name).get("text")
def shown(name): return any(o["objectName"] == name for o in objs)
def by_y(prefix): return sorted((o for o in objs if o["objectName"].startswith(prefix)), key=lambda o: o["rect"][1])
def rows(): return [o["objectName"][len("regionRow_"):] for o in by_y("regionRow_")]
exec(sys.argv[2])
PY
}
