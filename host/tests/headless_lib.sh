# Shared by the headless checks that drive App through tavo-host on the scripted fake core.
# Sourced first, with the check's own arguments (HOST APP CORE SCRIPTS; a check whose fourth
# argument is something else reads it itself): it sets host, app, core and scripts, a private
# work folder removed at exit (the programs listed in pids are ended then), fail=0, and the
# offscreen platform.
#   signed_in DIR [TOKEN]          a state dir with a signed-in session
#   drive NAME SCRIPT STEPS [ENV]  runs the steps on ${ROUTE:-/home}, with --layout $LAYOUT if set,
#                                  on the tunnel stand-in or, with TUNNEL_SOCKET set, the daemon there;
#                                  the phone layout's first-launch animation of the home sheet is
#                                  stored as played unless FIRST_ANIMATION=1; HOST_ARGS adds
#                                  options of tavo-host (split on spaces)
#   check TREE ASSERTIONS          Python assertions over a saved object tree
#   wait_text OBJECT TEXT [MS]     a step that waits until the object shows the text
#   await_journal NAME FLAG COND   in the background, creates FLAG once COND (Python over `lines`,
#                                  the journal's entries so far, and calls(name)) holds for the
#                                  journal of run NAME; gives up after 120 s
# In check's assertions: pixels(PNG, rect) is the list of (r, g, b) of a screenshot's pixels
# inside the rect, row by row (two screenshots of a moving picture differ there);
# brightest(PNG, rect) is their highest channel value (0-255), to tell what is drawn at full
# strength from what a sheet's barrier dims. picture(PATH) is the shown picture of
# "qrc:/assets/images/PATH", asserted loaded; pictures_loaded() asserts that every picture
# shown from the application's files loaded.
host="$1"; app="$2"; core="$3"; scripts="$4"
# Background programs a check starts (a service stand-in, say) go in pids: they end with it.
pids=()
work=$(mktemp -d); trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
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
  if [ "${LAYOUT:-}" = mobile ] && [ "${FIRST_ANIMATION:-}" != 1 ]; then
    mkdir -p -m 700 "$work/$name"
    python3 - "$work/$name/preferences.json" <<'PY'
import json, os, sys
path = sys.argv[1]
prefs = json.load(open(path)) if os.path.exists(path) else {}
prefs.setdefault("tavoapp.com.tavo.cc/needHomeFirstAnimation", False)
json.dump(prefs, open(path, "w"))
PY
  fi
  env TAVO_FAKE_CORE_SCRIPT="$scripts/$script" TAVO_FAKE_CORE_JOURNAL="$work/$name-journal.jsonl" "$@" \
    "$host" --app "$app" --core "$core" "${tun[@]}" --state-dir "$work/$name" --route "${ROUTE:-/home}" \
    ${LAYOUT:+--layout "$LAYOUT"} --headless ${HOST_ARGS:-} \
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
def pixels(png, rect):
    import struct, zlib
    data = open(png, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", png
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR": head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT": idat += body
        pos += 12 + n
    w, h, depth, ctype, _, _, interlace = head
    assert depth == 8 and ctype in (2, 6) and interlace == 0, head
    bpp = 4 if ctype == 6 else 3
    x0, y0 = max(0, int(rect[0])), max(0, int(rect[1]))
    x1, y1 = min(w, int(rect[0] + rect[2])), min(h, int(rect[1] + rect[3]))
    raw, stride, prev, lines, at = zlib.decompress(idat), w * bpp, bytearray(w * bpp), [], 0
    for _ in range(y1):
        f, line = raw[at], bytearray(raw[at + 1:at + 1 + stride]); at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        lines.append(line); prev = line
    return [tuple(lines[y][x * bpp:x * bpp + 3]) for y in range(y0, y1) for x in range(x0, x1)]
def brightest(png, rect):
    return max(max(p) for p in pixels(png, rect))
def pictures(): return tree.get("images", [])
def picture(path):
    found = [p for p in pictures() if p["source"] == "qrc:/assets/images/" + path]
    assert found, f"{path} not shown; shown: {sorted(set(p['source'] for p in pictures()))}"
    assert all(p["status"] == 1 for p in found), (path, "not loaded", found)
    return found[0]
def pictures_loaded():
    bad = [p for p in pictures() if p["status"] != 1]
    assert not bad, ("pictures that did not load", bad)
exec(sys.argv[2])
PY
}
await_journal() {
  python3 - "$work/$1-journal.jsonl" "$2" "$3" <<'PY' &
import json, os, sys, time
path, flag, cond = sys.argv[1:4]
end = time.time() + 120
while time.time() < end:
    lines = []
    if os.path.exists(path):
        for l in open(path, encoding="utf-8"):
            try:
                lines.append(json.loads(l))
            except ValueError:
                pass
    if eval("(" + cond + ")", {"lines": lines, "calls": lambda name: [l for l in lines if l.get("call") == name]}):
        open(flag, "w").close()
        break
    time.sleep(0.1)
PY
  pids+=($!)
}
