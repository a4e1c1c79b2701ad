#!/usr/bin/env bash
# The phone's scanner page ("/tv_scan") through tavo-host on the scripted fake core, with camera
# frames drawn from QR codes (App's test frame source; frames go through the same video sink and
# off-thread decoder as a camera's): a foreign code shows its notice, a TV's code is looked up
# and confirmed in the dialog; refusing answers no and scanning goes on, confirming answers yes,
# shows the success notice and leaves the page. A refused camera shows the permission view, a
# missing one "try_again". The page is reached on the phone from the settings tab's account
# section. TV_SCAN_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
export LAYOUT=mobile ROUTE=/tv_scan
base="$scripts/tv_home.json"
scripts="$work/scripts"; mkdir -p "$scripts"
toast() { printf '{"wait_text": {"object": "toastCard", "property": "message", "text": "%s", "timeout_ms": 30000}}' "$1"; }
signed_in_as() {
  mkdir -m 700 "$1"
  printf '{"tavoapp.com.tavo.cc/token": "tok-phone", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/userId": 42}' \
    > "$1/preferences.json"
}
python3 - "$base" "$scripts/scan.json" <<'PY'
import json, sys, time
d = json.load(open(sys.argv[1]))
d["http"] = {
    "tvQrScan": {"code": 0, "message": "", "fields": {"device_name": "Living room TV", "region": "JP",
                                                      "expire": int(time.time()) + 300}},
    "tvQrConfirm": {"code": 0, "message": "", "fields": {}},
    "getUserInfo": {"code": 0, "message": "", "fields": {"user_id": 42, "email": "me@example.com", "invited": True,
                                                          "register_time": 1700000000, "invite_deadline": 0}},
    "*": {"failure_kind": 2, "failure": "connection refused", "status": 0}}
json.dump(d, open(sys.argv[2], "w"))
PY
calls() { # journal name -> the bodies of that service call, one JSON line each
  python3 - "$1" "$2" <<'PY'
import json, sys
for j in map(json.loads, open(sys.argv[1])):
    if j.get("call") == "http_request" and j["name"] == sys.argv[2]: print(json.dumps(j["body"], sort_keys=True))
PY
}

# ---- the way in: the settings tab's "Preferences" entry, its account section, "Sign in on TV"
# (the place the TV's sign-in page names) opens the scanner, and its back arrow returns to the
# preferences ----
signed_in_as "$work/entry"
ROUTE=/settings drive entry scan.json "[
  $(wait_text settingsListLabel_home_preferences Preferences 30000),
  {\"click\": \"settingsListRow_home_preferences\"},
  $(wait_text accountEmail me@example.com 30000),
  {\"wait_text\": {\"object\": \"tvScanEntryRow\", \"property\": \"title\", \"text\": \"Sign in on TV\", \"timeout_ms\": 10000}},
  {\"scroll_to\": \"tvScanEntryRow\"},
  {\"settle\": true},
  {\"tree\": \"$work/entry-settings.json\"},
  {\"screenshot\": \"$work/tv-scan-entry.png\"},
  {\"scroll_to\": \"deleteAccountButton\"},
  {\"settle\": true},
  {\"tree\": \"$work/entry-end.json\"},
  {\"screenshot\": \"$work/tv-scan-settings-end.png\"},
  {\"scroll_to\": \"tvScanEntryRow\"},
  {\"settle\": true},
  {\"click\": \"tvScanEntryRow\"},
  $(wait_text tvScanHint 'Point the camera at the QR code on the TV.' 30000),
  {\"settle\": true},
  {\"tree\": \"$work/entry-scanner.json\"},
  {\"screenshot\": \"$work/tv-scan-opened.png\"},
  {\"click\": \"backButton\"},
  {\"settle\": true},
  {\"tree\": \"$work/entry-back.json\"},
  {\"scroll_to\": \"deleteAccountButton\"},
  {\"settle\": true},
  {\"click\": \"deleteAccountButton\"},
  {\"wait_text\": {\"object\": \"deleteCancel\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/entry-delete.json\"},
  {\"click\": \"deleteCancel\"},
  {\"settle\": true},
  {\"tree\": \"$work/entry-delete-back.json\"}
]" TAVO_TEST_CAMERA_FRAMES='["blank"]' || fail=1
check "$work/entry-settings.json" '
ys = {n: one(n)["rect"][1] for n in ("accountHeader", "accountEmail", "tvScanEntryRow", "signOutButton")}
assert ys["accountHeader"] < ys["accountEmail"] < ys["tvScanEntryRow"] < ys["signOutButton"], ys
' || fail=1
# The preferences page, pushed over the tabs, has its back control and no dock bar; the
# scanner, pushed over it, has no dock over its hint.
check "$work/entry-end.json" '
assert not shown("glassDockBar") and shown("deleteAccountButton")
' || fail=1
# "Delete my account" is a red bold text button: no fill by its edge, red in its label.
check "$work/entry-end.json" "
r = one('deleteAccountButton')['rect']
shot = '$work/tv-scan-settings-end.png'
edge = pixels(shot, (r[0] + 4, r[1] + r[3] / 2 - 2, 16, 4))
assert max(max(p) for p in edge) < 80, edge[:4]
label = pixels(shot, (r[0] + r[2] / 2 - 60, r[1], 120, r[3]))
assert any(p[0] > 180 and p[1] < 110 and p[2] < 110 for p in label), 'no red label'
" || fail=1
check "$work/entry-settings.json" '
assert tree["location"] == "/setting" and text("pageTopBarTitle") == "Preferences", tree["location"]
assert shown("backButton")
' || fail=1
check "$work/entry-scanner.json" '
assert tree["location"] == "/tv_scan" and tree["page"] == "TvScanPage", (tree["location"], tree["page"])
assert shown("tvScanViewfinder") and not shown("tvScanError")
assert shown("tvScanHint") and not shown("glassDockBar") and not shown("dockItem-home")
' || fail=1
check "$work/entry-back.json" '
assert tree["location"] == "/setting" and shown("tvScanEntryRow"), tree["location"]
' || fail=1
# "Delete my account" shows the deletion page over the preferences; its cancel goes back to
# them, still over the tabs.
check "$work/entry-delete.json" '
assert tree["location"] == "/delete_account" and tree["canPop"] is True, (tree["location"], tree["canPop"])
' || fail=1
check "$work/entry-delete-back.json" '
assert tree["location"] == "/setting" and tree["canPop"] is True and shown("tvScanEntryRow"), (tree["location"], tree["canPop"])
' || fail=1
# Nobody signed in (sign-in skipped): no such row. The desktop keeps its account section as it was.
mkdir -m 700 "$work/entry-out"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/entry-out/preferences.json"
ROUTE=/setting drive entry-out scan.json "[
  $(wait_text pageTopBarTitle Preferences 30000),
  {\"tree\": \"$work/entry-out.json\"}
]" || fail=1
check "$work/entry-out.json" 'assert not shown("tvScanEntryRow") and not shown("accountEmail")' || fail=1
signed_in_as "$work/entry-desktop"
LAYOUT=desktop ROUTE=/setting drive entry-desktop scan.json "[
  $(wait_text accountEmail me@example.com 30000),
  {\"tree\": \"$work/entry-desktop.json\"}
]" || fail=1
check "$work/entry-desktop.json" 'assert not shown("tvScanEntryRow") and shown("signOutButton")' || fail=1

# ---- a foreign code, then the TV's: refused once, then confirmed ----
signed_in_as "$work/scan"
frames='["qr:https://example.com/not-a-tv", "qr:https://example.com/not-a-tv", "blank", "qr:tavo-tv-login:QRTOKEN31"]'
drive scan scan.json "[
  $(toast 'This is not a Tavo TV sign-in code.'),
  {\"settle\": true},
  {\"tree\": \"$work/scan-foreign.json\"},
  {\"screenshot\": \"$work/tv-scan-foreign.png\"},
  $(wait_text confirmTitle 'Sign in on this TV?' 30000),
  {\"settle\": true},
  {\"tree\": \"$work/scan-dialog.json\"},
  {\"screenshot\": \"$work/tv-scan-dialog.png\"},
  {\"click\": \"confirmCancel\"},
  {\"settle\": true},
  {\"tree\": \"$work/scan-refused.json\"},
  $(wait_text confirmTitle 'Sign in on this TV?' 30000),
  {\"settle\": true},
  {\"click\": \"confirmAccept\"},
  $(toast 'The TV is signed in.'),
  {\"settle\": true},
  {\"tree\": \"$work/scan-done.json\"},
  {\"screenshot\": \"$work/tv-scan-done.png\"}
]" TAVO_TEST_CAMERA_FRAMES="$frames" || fail=1
check "$work/scan-foreign.json" '
assert tree["location"] == "/tv_scan" and tree["page"] == "TvScanPage", (tree["location"], tree["page"])
assert text("tvScanHint") == "Point the camera at the QR code on the TV.", text("tvScanHint")
vf = one("tvScanViewfinder")["rect"]
assert vf[2] == 240 and vf[3] == 240, vf
assert int(text("tvScanFrames")) > 0
assert not shown("tvScanPermission") and not shown("tvScanError")
' || fail=1
check "$work/scan-dialog.json" '
assert text("confirmMessage") == "Living room TV · JP\nIt will use your account me@example.com.", text("confirmMessage")
assert one("confirmAccept").get("label") == "Sign in", one("confirmAccept")
# the app dialog: its title, then the devices icon under it
assert text("confirmSheetIcon") == "\U0001F5B5" and one("confirmSheetIcon")["rect"][1] > one("confirmTitle")["rect"][1]
' || fail=1
check "$work/scan-refused.json" 'assert tree["location"] == "/tv_scan", tree["location"]' || fail=1
check "$work/scan-done.json" 'assert tree["location"].startswith("/home"), tree["location"]' || fail=1
python3 - "$(calls "$work/scan-journal.jsonl" tvQrScan)" "$(calls "$work/scan-journal.jsonl" tvQrConfirm)" <<'PY' || fail=1
import json, sys
scans = [json.loads(l) for l in sys.argv[1].splitlines()]
confirms = [json.loads(l) for l in sys.argv[2].splitlines()]
assert scans == [{"qr_token": "QRTOKEN31"}] * 2, scans  # the foreign code was never looked up
assert confirms == [{"confirm": False, "qr_token": "QRTOKEN31"}, {"confirm": True, "qr_token": "QRTOKEN31"}], confirms
PY

# ---- the camera refused: the permission view; no camera at all: "try_again" ----
signed_in_as "$work/denied"
drive denied scan.json "[
  $(wait_text tvScanPermissionText 'Tavo may not use the camera. Allow camera access to scan the TV'"'"'s code.' 30000),
  {\"settle\": true},
  {\"tree\": \"$work/denied.json\"},
  {\"screenshot\": \"$work/tv-scan-denied.png\"},
  {\"click\": \"tvScanGoSettings\"},
  {\"settle\": true},
  {\"tree\": \"$work/denied-after.json\"}
]" TAVO_TEST_CAMERA=denied || fail=1
check "$work/denied.json" '
assert one("tvScanGoSettings").get("label") == "Open settings", one("tvScanGoSettings")
assert not shown("tvScanViewfinder") and not shown("tvScanHint") and not shown("tvScanError")
' || fail=1
check "$work/denied-after.json" 'assert tree["location"] == "/tv_scan" and shown("tvScanPermission")' || fail=1
signed_in_as "$work/missing"
drive missing scan.json "[
  $(wait_text tvScanError 'Something went wrong. Please try again.' 30000),
  {\"tree\": \"$work/missing.json\"}
]" TAVO_TEST_CAMERA=missing || fail=1
check "$work/missing.json" 'assert not shown("tvScanPermission") and not shown("tvScanViewfinder")' || fail=1

if [ -n "${TV_SCAN_SHOTS:-}" ]; then mkdir -p "$TV_SCAN_SHOTS"; cp "$work"/*.png "$TV_SCAN_SHOTS"/; fi
exit $fail
