#!/usr/bin/env bash
# The tray as a StatusNotifierItem: App under a private session bus and X server, with the
# sni-watcher fixture as the panel. The item registers, the menu it exports over
# com.canonical.dbusmenu matches the tray's model, a "clicked" on "Hide window" hides the window
# (the menu then offers "Show window"), and a "clicked" on "Quit Tavo" ends App with status 0.
# The icon the panel gets is the tray picture at half opacity (the tunnel does not run).
#   tray_dbus.sh HOST APP CORE SCRIPTS WATCHER
# TAVO_SHELL_SHOTS=DIR keeps the icon as DIR/tray-icon.png.
set -euo pipefail
host="$1"; app="$2"; core="$3"; scripts="$4"; watcher="$5"
for tool in dbus-run-session xvfb-run python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
shots="${TAVO_SHELL_SHOTS:-$work}"
export host app core scripts watcher work shots
mkdir -m 700 "$work/state"
printf '{"tavoapp.com.tavo.cc/token": "tok-tray"}' > "$work/state/preferences.json"
printf '[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"sleep_ms": 300},
  {"tree": "%s/tree.json"}, {"sleep_ms": 110000}]' "$work" > "$work/steps.json"

dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  "$watcher" --out "$work/sni.json" --ready-file "$work/watcher-ready" --ready "Hide window" \
    --click "Hide window" --after "Show window" --quit "Quit Tavo" --icon-png "$shots/tray-icon.png" \
    2>"$work/watcher-err.txt" & w=$!
  for _ in $(seq 600); do [ -f "$work/watcher-ready" ] && break; sleep 0.1; done
  rc=0
  TAVO_FAKE_CORE_SCRIPT="$scripts/connect.json" TAVO_FAKE_CORE_JOURNAL="$work/journal.jsonl" \
    "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/state" --route /home \
    --steps "$work/steps.json" >"$work/host-out.txt" 2>"$work/host-err.txt" || rc=$?
  echo "$rc" > "$work/host-rc"
  wrc=0; wait "$w" || wrc=$?
  echo "$wrc" > "$work/watcher-rc"
' || true

fail=0
[ "$(cat "$work/watcher-rc" 2>/dev/null)" = 0 ] || { echo "FAIL: the watcher: $(cat "$work/sni.json" 2>/dev/null)"; tail -5 "$work/watcher-err.txt"; fail=1; }
[ "$(cat "$work/host-rc" 2>/dev/null)" = 0 ] || { echo "FAIL: tavo-host ended with $(cat "$work/host-rc" 2>/dev/null) (Quit from the panel ends it with 0)"; tail -30 "$work/host-err.txt"; fail=1; }
[ $fail = 0 ] || exit 1
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
sni = json.load(open(f"{work}/sni.json"))
model = json.load(open(f"{work}/tree.json"))["trayMenu"]["items"]
item = sni["item"]
assert item["service"] and item["path"] == "/StatusNotifierItem" and item["menu"], item
assert item["iconPixmaps"] >= 1 and item["Id"] and item["Status"] == "Active", item
def exported(items):
    out = []
    for i in items:
        if not i["visible"]:
            continue
        if i["type"] == "separator":
            out.append(("-",)); continue
        e = (i["label"].split("\t")[0], i["enabled"], i.get("toggleState") if i.get("toggleType") else None,
             tuple(exported(i.get("children", []))))
        out.append(e)
    return out
def modelled(items):
    out = []
    for i in items:
        if i["type"] == "separator":
            out.append(("-",)); continue
        label = i["label"].replace("&", "_")
        toggle = (1 if i["checked"] else 0) if "checked" in i else None
        sub = tuple(modelled(i["submenu"]["items"])) if "submenu" in i else ()
        out.append((label, not i["disabled"], toggle, sub))
    return out
got, want = exported(sni["menu"]), modelled(model)
# The tree may have been taken before or after the click on the window item.
norm = lambda m: [("window",) if e[0] in ("Hide window", "Show window") else e for e in m]
assert norm(got) == norm(want), f"exported {got}\nmodel    {want}"
assert any(e[0] == "Hide window" for e in got), got
assert len(got) >= 4 and got[0][0] == "Connect", got
# The disconnected icon: the picture at half opacity (opaque pixels at 0.5), 16 pixels or more.
icon = sni["icon"]
assert icon["width"] >= 16 and icon["height"] >= 16, icon
assert 120 <= icon["maxAlpha"] <= 135, icon
after = exported(sni["afterClick"])
assert any(e[0] == "Show window" for e in after), after
PY
