#!/usr/bin/env bash
# The TV sign-in page through tavo-host --layout tv on the scripted fake core, driven by the
# remote's keys: the QR code polled until a phone scans and confirms it, then the home; the
# e-mail and code steps (a wrong code, then the right one); a precheck failure of the scanning
# account and going on without the precheck; the QR codes of the Apple and Google sign-ins in a
# phone's browser; in Arabic the left and right keys of the e-mail and code fields. Every step
# waits for what it checks. TV_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
export LAYOUT=tv ROUTE=/login
base="$scripts/tv_home.json"
scripts="$work/scripts"; mkdir -p "$scripts"
focused='[o["objectName"] for o in objs if o.get("activeFocus") and o["objectName"] not in ("page", "pageLoader")]'
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }
keys() { local s="$1" i; for ((i = 0; i < ${#s}; i++)); do printf '{"key": "%s"},' "${s:i:1}"; done; }
signed_out() { mkdir -m 700 "$1"; printf '{"tavoapp.com.tavo.cc/haveSkipLogin": false}' > "$1/preferences.json"; }
# script NAME POLLS [MORE_HTTP]: tv_home.json with the sign-in calls answered; POLLS answer the
# polls in turn (the last one the rest).
script() {
  python3 - "$base" "$scripts/$1.json" "$2" "${3:-{\}}" <<'PY'
import json, sys, time
d = json.load(open(sys.argv[1]))
login = {"user_token": "tok-tv", "user_id": 44, "email": "tv@example.com", "new_user": False, "net_token": "net-tv",
         "vless_user_id": [9]}
def poll(status, **more):
    f = {"status": status}
    f.update(more)
    return {"code": 0, "message": "", "fields": f}
named = {"pending": poll("pending"), "scanned": poll("scanned"),
         "confirmed": poll("confirmed", login=login, login_type=0),
         "precheck": poll("precheck_fail", email="old@example.com", login_type=0, login_types=[2, 1])}
d["http"] = {
    "tvQrCreate": {"code": 0, "message": "", "fields": {
        "qr_id": 31, "poll_secret": "poll-secret", "qr_token": "QRTOKEN31", "expire": int(time.time()) + 300,
        "google_auth_url": "https://api.tavo.test/tv/google?s=31", "apple_auth_url": "https://api.tavo.test/tv/apple?s=31"}},
    "tvQrPoll": [named[p] for p in sys.argv[3].split(",")],
    "getUserInfo": {"code": 0, "message": "", "fields": {"user_id": 44, "email": "tv@example.com", "invited": True,
                                                          "register_time": 1700000000, "invite_deadline": 0}},
    "*": {"failure_kind": 2, "failure": "connection refused", "status": 0}}
d["http"].update(json.loads(sys.argv[4]))
json.dump(d, open(sys.argv[2], "w"))
PY
}
polls() { # journal: the bodies of the QR polls
  python3 - "$1" <<'PY'
import json, sys
for j in map(json.loads, open(sys.argv[1])):
    if j.get("call") == "http_request" and j["name"] == "tvQrPoll": print(json.dumps(j["body"], sort_keys=True))
PY
}

# ---- the QR code: shown, scanned on a phone, confirmed: the TV is signed in ----
script qr pending,pending,scanned,scanned,scanned,confirmed
signed_out "$work/qr"
drive qr qr.json "[
  $(wait_prop tvQrPhase text showing),
  {\"settle\": true},
  {\"tree\": \"$work/qr-showing.json\"},
  {\"screenshot\": \"$work/tv-signin-qr.png\"},
  $(wait_prop tvQrPhase text scannedWaiting 30000),
  {\"settle\": true},
  {\"tree\": \"$work/qr-scanned.json\"},
  {\"screenshot\": \"$work/tv-signin-scanned.png\"},
  $(wait_text tvCardTitle 'Not protected' 30000),
  {\"tree\": \"$work/qr-home.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/qr-showing.json" '
assert tree["location"] == "/login" and tree["page"] == "TvSignInPage", (tree["location"], tree["page"])
assert one("tvQrTileCode")["checked"] is True
assert text("tvQrTitle") == "Scan to sign in"
assert text("tvQrHint") == "Open Tavo on a phone that is signed in: Settings › Preferences › Sign in on TV", text("tvQrHint")
import re
assert re.fullmatch(r"New code in [45]:[0-5][0-9]", text("tvQrRefresh")), text("tvQrRefresh")
assert one("tvQrTileRing")
# The countdown in Barlow (bundled with App), not in a fallback family.
faces = [t["face"] for t in tree["shownTexts"] if t["objectName"].startswith("tvQrRefresh") and "face" in t]
assert faces == ["Barlow"], (faces, one("tvQrRefresh"))
# The line is shown at its own width (it once took the width of a box of 0 and drew nothing).
assert one("tvQrRefresh")["rect"][2] > 60, one("tvQrRefresh")["rect"]
# The focused tile wears its own white ring: no second outline from the TV focus overlay.
assert not shown("focusHighlight"), "the QR tile is outlined twice"
assert [text(n) for n in ("tvStepTitle",)] == ["Sign in / Sign up"]
ys = [one(n)["rect"][1] for n in ("tvSignInApple", "tvSignInGoogle", "tvSignInEmail")]
assert ys == sorted(ys) and len(set(ys)) == 3, ys
# The marks of the methods and the brand logo, each loaded.
for n, f in (("tvSignInApple", "apple"), ("tvSignInGoogle", "google"), ("tvSignInEmail", "email")):
    assert one(n + "Icon")["source"] == f"qrc:/assets/images/login/{f}.png" and one(n + "Icon")["imageStatus"] == 1, one(n + "Icon")
assert picture("logo.png")["objectName"] == "tvBrandLogo"
pictures_loaded()
assert one("tvSkip")["label"] == "Skip"
f = '"$focused"'
assert f == ["tvQrTile"], f
# The "or" divider ends above the remote-hint bar.
div, hints = one("tvOrDividerColumn")["rect"], one("tvKeyHints")["rect"]
assert div[1] + div[3] <= hints[1] - 1, ("the divider runs into the hint bar", div, hints)
' || fail=1
check "$work/qr-scanned.json" '
assert shown("tvQrTileScanned")
assert text("tvQrHint") == "Scanned. Confirm the sign-in on your phone.", text("tvQrHint")
' || fail=1
check "$work/qr-home.json" 'assert tree["location"].startswith("/home"), tree["location"]' || fail=1
python3 - "$work/qr-journal.jsonl" "$(polls "$work/qr-journal.jsonl")" <<'PY' || fail=1
import json, sys
bodies = [json.loads(l) for l in sys.argv[2].splitlines()]
assert len(bodies) == 6, bodies  # none after the confirmation
for b in bodies:
    assert b["qr_id"] == 31 and b["poll_secret"] == "poll-secret" and b["with_precheck"] is True and b["device_id"], b
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request"]
assert [c["name"] for c in calls].count("tvQrCreate") == 1
assert "getUserInfo" in [c["name"] for c in calls]
PY

# ---- a confirmed code whose login cannot be stored (the secure store cannot be written): the
# TV stays signed out on the sign-in page, says why, and a new code is polled ----
script qrfail pending,confirmed,scanned
signed_out "$work/qrfail"
mkdir "$work/qrfail/secure_store.json"
drive qrfail qrfail.json "[
  $(wait_prop tvQrPhase text scannedWaiting 60000),
  {\"settle\": true},
  {\"tree\": \"$work/qrfail.json\"},
  {\"screenshot\": \"$work/tv-signin-qrfail.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/qrfail.json" '
assert tree["location"] == "/login" and tree["page"] == "TvSignInPage", (tree["location"], tree["page"])
assert text("tvQrMessage") == "That did not work. Please try again.", text("tvQrMessage")
assert text("tvQrPhase") == "scannedWaiting"
' || fail=1
python3 - "$work/qrfail-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j["name"] for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request"]
assert calls.count("tvQrCreate") == 2, calls  # a new code after the failed completion
assert "getUserInfo" not in calls, calls  # nothing stored, nothing refreshed
PY

# ---- the e-mail steps with the remote: OK on the field only asks for the keyboard again, the
# keyboard's submit sends the address; a wrong code, then the right one ----
script email pending '{"sendEmailVerifyCode": {"code": 0, "message": "", "fields": {"verify_id": 77, "expire": 4102444800}},
  "emailLogin": [{"code": 20002, "message": "Invalid code"},
                 {"code": 0, "message": "", "fields": {"user_token": "tok-mail", "user_id": 45, "email": "me@example.com", "new_user": false}}]}'
signed_out "$work/email"
drive email email.json "[
  $(wait_prop tvQrPhase text showing),
  {\"key\": \"Right\"},
  {\"key\": \"Down\"},
  {\"key\": \"Down\"},
  {\"settle\": true},
  {\"tree\": \"$work/email-choose.json\"},
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text email),
  {\"settle\": true},
  $(keys "me@example")
  {\"key\": \"Select\"},
  $(keys ".com")
  {\"settle\": true},
  {\"tree\": \"$work/email-typed.json\"},
  {\"screenshot\": \"$work/tv-signin-email.png\"},
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text code),
  {\"settle\": true},
  $(keys 12345)
  {\"settle\": true},
  {\"tree\": \"$work/email-five.json\"},
  $(keys 6)
  $(wait_text tvCodeError 'Invalid code'),
  {\"settle\": true},
  {\"tree\": \"$work/email-wrong.json\"},
  {\"screenshot\": \"$work/tv-signin-code.png\"},
  $(keys 654321)
  $(wait_text tvCardTitle 'Not protected' 30000),
  {\"tree\": \"$work/email-home.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/email-choose.json" '
f = '"$focused"'
assert f == ["tvSignInEmail"], f
' || fail=1
check "$work/email-typed.json" '
assert text("tvEmailInput") == "me@example.com", text("tvEmailInput")
f = '"$focused"'
assert f == ["tvEmailInput"], f
' || fail=1
check "$work/email-five.json" '
assert text("tvCodeSent") == "A code was sent to me@example.com", text("tvCodeSent")
assert text("tvResendIn").startswith("Resend in ") and text("tvResendIn").endswith("s"), text("tvResendIn")
f = '"$focused"'
assert f == ["tvCodeInput"], f
' || fail=1
check "$work/email-wrong.json" '
assert text("tvCodeInput") == ""
f = '"$focused"'
assert f == ["tvCodeInput"], f
' || fail=1
check "$work/email-home.json" 'assert tree["location"].startswith("/home"), tree["location"]' || fail=1
python3 - "$work/email-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request"]
sent = [c["body"] for c in calls if c["name"] == "sendEmailVerifyCode"]
assert sent == [{"email": "me@example.com", "with_precheck": True}], sent
codes = [c["body"]["verify_code"] for c in calls if c["name"] == "emailLogin"]
assert codes == [123456, 654321], codes  # five digits sent nothing
PY

# ---- in Arabic (mirrored: the QR code on the right, the steps on the left) the remote's left
# and right keys on the e-mail and code fields go the way they point on screen: right to the QR
# tile, left past nothing ----
mkdir -m 700 "$work/email-ar"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": false, "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}' > "$work/email-ar/preferences.json"
# press_tree KEY NAME: the key, then the object tree as email-ar-NAME.json.
press_tree() { printf '{"key": "%s"}, {"settle": true}, {"tree": "%s"},' "$1" "$work/email-ar-$2.json"; }
drive email-ar email.json "[
  $(wait_prop tvQrPhase text showing),
  {\"key\": \"Left\"},
  {\"key\": \"Down\"},
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text email),
  {\"settle\": true},
  $(press_tree Left left)
  $(press_tree Right right)
  {\"key\": \"Left\"},
  {\"settle\": true},
  $(keys "me@example.com")
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text code),
  {\"settle\": true},
  $(press_tree Right code)
  {\"screenshot\": \"$work/tv-signin-code-ar.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
# What holds the focus after each key: left from the empty field keeps it (nothing lies to
# the field's left), right from the empty e-mail field and from the code field reaches the tile.
for step in left:tvEmailInput right:tvQrTile code:tvQrTile; do
  check "$work/email-ar-${step%%:*}.json" '
assert tree["layoutDirection"] == "rtl", tree["layoutDirection"]
field = one("tvEmailInput" if shown("tvEmailInput") else "tvCodeInput")
assert one("tvQrTile")["rect"][0] > field["rect"][0], ("the QR tile is not right of the field", one("tvQrTile")["rect"], field["rect"])
f = '"$focused"'
assert f == ["'"${step#*:}"'"], ("'"${step%%:*}"'", f)
# The brand stands at the reading side (the right) and reads as one mark: the logo, then "VPN".
logo, name = one("tvBrandLogo")["rect"], one("tvBrandName")["rect"]
assert logo[0] > 960 and logo[0] + logo[2] <= name[0], ("the brand is not one mark at the right", logo, name)
# A code reads left to right in every language: its first cell is the leftmost.
xs = [o["rect"][0] for o in objs if o["objectName"] == "tvCodeCell"]
assert xs == sorted(xs), ("the code cells run right to left", xs)
' || fail=1
done

# ---- a precheck failure of the scanning account; going on without the precheck ----
script precheck scanned,precheck,confirmed
signed_out "$work/precheck"
drive precheck precheck.json "[
  $(wait_prop tvSignInView text accountExists 30000),
  {\"settle\": true},
  {\"tree\": \"$work/precheck.json\"},
  {\"screenshot\": \"$work/tv-signin-exists.png\"},
  {\"key\": \"Up\"},
  {\"key\": \"Return\"},
  $(wait_text tvCardTitle 'Not protected' 30000)
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/precheck.json" '
assert text("tvExistsText") != "" and "old@example.com" in text("tvExistsText"), text("tvExistsText")
switches = [o["objectName"] for o in sorted((o for o in objs if o["objectName"].startswith("tvExistsSwitch_")), key=lambda o: o["rect"][1])]
assert switches == ["tvExistsSwitch_apple", "tvExistsSwitch_googleplay"], switches
assert text("tvQrPhase") == "precheckFail"
f = '"$focused"'
assert f == ["tvExistsBack"], f
' || fail=1
python3 - "$(polls "$work/precheck-journal.jsonl")" <<'PY' || fail=1
import json, sys
flags = [json.loads(l)["with_precheck"] for l in sys.argv[1].splitlines()]
assert flags[:2] == [True, True] and flags[2:] and not any(flags[2:]), flags
PY

# ---- the Apple and Google buttons: the QR codes of their browser sign-ins ----
script oauth pending
signed_out "$work/oauth"
drive oauth oauth.json "[
  $(wait_prop tvQrPhase text showing),
  {\"key\": \"Right\"},
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text oauthQr),
  {\"settle\": true},
  {\"tree\": \"$work/oauth-apple.json\"},
  {\"screenshot\": \"$work/tv-signin-apple.png\"},
  {\"key\": \"Escape\"},
  $(wait_prop tvSignInView text choose),
  {\"settle\": true},
  {\"tree\": \"$work/oauth-back.json\"},
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  $(wait_prop tvSignInView text oauthQr),
  {\"settle\": true},
  {\"tree\": \"$work/oauth-google.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/oauth-apple.json" '
assert text("tvOauthTitle") == "Continue with Apple"
assert text("tvOauthTileCode") == "https://api.tavo.test/tv/apple?s=31", text("tvOauthTileCode")
assert text("tvOauthHint") == "Scan with your phone'"'"'s camera to sign in with Apple", text("tvOauthHint")
f = '"$focused"'
assert f == ["tvOauthBack"], f
' || fail=1
check "$work/oauth-back.json" '
f = '"$focused"'
assert f == ["tvSignInApple"], f
' || fail=1
check "$work/oauth-google.json" '
assert text("tvOauthTitle") == "Continue with Google"
assert text("tvOauthTileCode") == "https://api.tavo.test/tv/google?s=31", text("tvOauthTileCode")
' || fail=1

if [ -n "${TV_SHOTS:-}" ]; then mkdir -p "$TV_SHOTS"; cp "$work"/*.png "$TV_SHOTS"/; fi
exit $fail
