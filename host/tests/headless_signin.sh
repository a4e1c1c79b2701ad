#!/usr/bin/env bash
# The sign-in page headless through tavo-host on the scripted fake core: the desktop card (methods
# Apple, Google, e-mail in that order with their marks, the last used marked, the
# terms-and-privacy line, the logo) and the phone form (background, logo and hint pictures); the account-exists chooser after an e-mail code request answered 20016 (the methods
# in Apple, Google order, continuing with e-mail asks again without the precheck); the Apple
# sign-in in the browser: without a browser it says so; with one (an X server and a scripted
# browser standing for the browser and the service's callback page) the address carries App's
# state, the callback link reaches the running host through a second tavo-host (as the desktop's
# "tavo" handler starts it) and the sign-in ends on the home page; a sign-in the service refuses
# shows its message and the help line and stays on the sign-in page.
#   headless_signin.sh HOST APP CORE SCRIPT [SHOTS_DIR]
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
script="$4"; shots="${5:-}"
export TAVO_APPLE_CLIENT_ID=cc.tavo.test TAVO_APPLE_REDIRECT_URI=https://api.tavo.test/apple/callback
[ -n "$shots" ] || shots="$work"

state() { # dir [prefs json fields]
  mkdir -m 700 "$1"
  printf '{"tavoapp.com.tavo.cc/haveSkipLogin": false%s}' "${2:-}" > "$1/preferences.json"
}
drive() { # name state-dir steps-json [host args...]
  local name="$1" dir="$2" steps="$3"; shift 3
  printf '%s' "$steps" > "$work/$name-steps.json"
  TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/$name.jsonl" \
    "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$dir" --headless \
    --steps "$work/$name-steps.json" "$@" >"$work/$name-out.txt" 2>"$work/$name-err.txt" || {
      echo "FAIL: $name: host exited $?"; tail -20 "$work/$name-err.txt"; return 1; }
}
keys() { for d in $(echo "$1" | grep -o .); do printf '{"key": "%s", "object": "darkTextInput"},' "$d"; done; }
slide_shown() { # tree slide title: the intro pager shows that slide with its title
  check "$1" "
pager = one('introPager')['rect']
t = one('introSlideTitle_$2')['rect']
assert pager[1] <= t[1] < pager[1] + pager[3], (t, pager)
assert text('introSlideTitle_$2') == '$3', text('introSlideTitle_$2')
"
}

# ---- the desktop card, e-mail used last; the phone form ----
state "$work/card" ', "tavoapp.com.tavo.cc/loginType": 0'
drive card "$work/card" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  $(wait_text signInTitle 'Sign in / Sign up'),
  {\"settle\": true},
  {\"tree\": \"$work/card.json\"},
  {\"screenshot\": \"$shots/signin-desktop.png\"}
]" --route /login || fail=1
[ "$fail" = 0 ] && { check "$work/card.json" '
ys = [one(n)["rect"][1] for n in ("signInApple", "signInGoogle", "emailSignIn")]
assert ys == sorted(ys) and len(set(ys)) == 3, ys
assert [text(n + "Label") for n in ("signInApple", "signInGoogle", "emailSignIn")] == [
    "Continue with Apple", "Continue with Google", "Continue with e-mail"]
marks = [o["objectName"] for o in objs if o["objectName"].endswith("LastUse") and o.get("visible", True)]
assert marks == ["emailSignInLastUse"], marks
assert shown("skipLogin") and not shown("signInClose")
assert "Terms of Service" in text("privacyLine") and "Privacy Policy" in text("privacyLine"), text("privacyLine")
rows = [o["objectName"] for o in sorted((o for o in objs if o["objectName"].startswith("introFeature_")), key=lambda o: o["rect"][1])]
assert rows == ["introFeature_lock", "introFeature_routing", "introFeature_no-log"], rows
assert one("introFeaturePanel")["rect"][0] + one("introFeaturePanel")["rect"][2] <= one("signInCard")["rect"][0]
assert text("introHeadline") == "Private, fast access to the whole internet, wherever you are."
# The titles of the card are drawn bold (700).
for n in ("signInTitle", "introHeadline", "introFeatureTitle_lock"):
    assert one(n).get("fontWeight") == 700, (n, one(n).get("fontWeight"))
# The marks of the methods and the logo above the headline, each loaded.
for n, f in (("signInApple", "apple"), ("signInGoogle", "google"), ("emailSignIn", "email")):
    icon = one(n + "Icon")
    assert icon["source"] == f"qrc:/assets/images/login/{f}.png" and icon["imageStatus"] == 1, icon
    assert icon["rect"][0] < one(n + "Label")["rect"][0], (n, "icon not before the label")
assert picture("logo.png")["objectName"] == "introLogo"
assert one("introLogo")["rect"][1] < one("introHeadline")["rect"][1]
pictures_loaded()
' || fail=1; }
state "$work/phone"
drive phone "$work/phone" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"settle\": true},
  {\"tree\": \"$work/phone.json\"},
  {\"screenshot\": \"$shots/signin-mobile.png\"},
  {\"click\": \"introNextHint\"},
  {\"settle\": true},
  {\"tree\": \"$work/phone-slide1.json\"},
  {\"screenshot\": \"$shots/signin-mobile-slide1.png\"}
]" --route /login --layout mobile || fail=1
[ "$fail" = 0 ] && { check "$work/phone.json" '
assert shown("signInClose") and not shown("signInCard")
assert not [o for o in objs if o["objectName"].endswith("LastUse") and o.get("visible", True)]
assert text("introSlideTitle_0") == "Private, fast access to the whole internet, wherever you are."
assert one("introNextHint")["enabled"] is True
# The background behind the slides (about three screens tall), the logo on the first slide and
# the hint picture, each loaded; the methods keep their marks.
bg, page = one("introBackground"), one("page")["rect"]
assert bg["source"].endswith("login/background.webp") and bg["imageStatus"] == 1, bg
assert bg["rect"][3] >= 2.5 * page[3] and bg["rect"][1] <= page[1], (bg["rect"], page)
assert picture("logo.png")["rect"][1] < one("introSlideTitle_0")["rect"][1]
assert one("introNextHintImage")["source"].endswith("login/hint.png")
for f in ("apple", "google", "email", "hint"): picture(f"login/{f}.png")
pictures_loaded()
' || fail=1; }
# The hint advanced to the second slide and faded out on the way.
[ "$fail" = 0 ] && { slide_shown "$work/phone-slide1.json" 1 "Travel digitally" || fail=1; }
[ "$fail" = 0 ] && { check "$work/phone-slide1.json" '
assert one("introNextHint")["enabled"] is False
assert one("introSlideTitle_1").get("fontWeight") == 700, one("introSlideTitle_1").get("fontWeight")
# The background moved up with the slides.
assert one("introBackground")["rect"][1] < -100, one("introBackground")["rect"]
' || fail=1; }

# ---- tablets: the tablet intro (no next-slide hint), its dots select a slide; in portrait the
# methods stand at the bottom, in landscape in the right half ----
state "$work/tablet"
drive tablet "$work/tablet" "[
  {\"wait_count\": {\"object\": \"tabletIntroLayout\", \"count\": 1, \"timeout_ms\": 20000}},
  {\"sleep_ms\": 500},
  {\"tree\": \"$work/tablet-0.json\"},
  {\"click\": \"introPageDot_2\"},
  {\"sleep_ms\": 900},
  {\"tree\": \"$work/tablet-2.json\"}
]" --route /login --layout mobile --window 820x1180 || fail=1
state "$work/tabletland"
drive tabletland "$work/tabletland" "[
  {\"wait_count\": {\"object\": \"tabletIntroLayout\", \"count\": 1, \"timeout_ms\": 20000}},
  {\"sleep_ms\": 500},
  {\"tree\": \"$work/tabletland.json\"}
]" --route /login --layout mobile --window 1180x820 || fail=1
[ "$fail" = 0 ] && { check "$work/tablet-0.json" '
assert not shown("introNextHint") and shown("signInClose") and shown("introLogo")
dots = by_y("introPageDot_")
assert len(dots) == 3, dots
panel = one("tabletSignInPanel")["rect"]
assert dots[0]["rect"][1] < panel[1] and panel[1] + panel[3] <= 1180, (dots[0]["rect"], panel)
assert panel[1] > 1180 / 2, panel
for n in ("signInApple", "signInGoogle", "emailSignIn", "privacyLine"): one(n)
' || fail=1; }
[ "$fail" = 0 ] && { slide_shown "$work/tablet-2.json" 2 "Total privacy" || fail=1; }
[ "$fail" = 0 ] && { check "$work/tabletland.json" '
pager = one("introPager")["rect"]
panel = one("tabletSignInPanel")["rect"]
assert pager[2] == 590 and panel[0] >= 590, (pager, panel)
assert one("introPageDot_0")["rect"][0] < 590
' || fail=1; }

# ---- the account-exists chooser from the e-mail step ----
state "$work/exists"
drive exists "$work/exists" "[
  $(wait_text pageTitle 'Use another e-mail'),
  $(keys me@example.com)
  {\"click\": \"emailContinue\"},
  {\"wait_text\": {\"object\": \"accountExistsContinue\", \"property\": \"label\", \"text\": \"Continue with e-mail\", \"timeout_ms\": 20000}},
  {\"settle\": true},
  {\"tree\": \"$work/exists.json\"},
  {\"screenshot\": \"$shots/signin-account-exists.png\"},
  {\"click\": \"accountExistsContinue\"},
  $(wait_text codeSentTo 'A code was sent to <b>me@example.com</b>' 20000),
  {\"settle\": true},
  {\"tree\": \"$work/code.json\"},
  {\"screenshot\": \"$shots/signin-code-after-chooser.png\"},
  {\"click\": \"signInBackLink\"},
  $(wait_text pageTitle 'Use another e-mail'),
  {\"key\": \"x\", \"object\": \"darkTextInput\"},
  {\"wait_count\": {\"object\": \"emailHistoryRow_me@example.com\", \"count\": 1}},
  {\"settle\": true},
  {\"tree\": \"$work/history.json\"},
  {\"screenshot\": \"$shots/signin-email-history.png\"},
  {\"click\": \"emailHistoryRemove_me@example.com\"},
  {\"wait_count\": {\"object\": \"emailHistoryRow_me@example.com\", \"count\": 0}},
  {\"click\": \"signInBackLink\"},
  $(wait_text pageTitle 'Welcome to Tavo')
]" --route /login/email/1 || fail=1
check "$work/history.json" '
assert [o["objectName"] for o in by_y("emailHistoryRow_")] == ["emailHistoryRow_me@example.com"]
assert one("emailHistoryRow_me@example.com")["rect"][3] == 52
' || fail=1
check "$work/code.json" '
assert text("pageTitle") == "Enter the 6-digit code", text("pageTitle")
assert len([o for o in objs if o["objectName"] == "emailCodeCell"]) == 6, "the code entry is not six cells"
' || fail=1
if [ "$fail" = 0 ]; then
  check "$work/exists.json" '
assert text("accountExistsDescription") == "me@example.com already belongs to an account. Choose Sign in with Apple or Sign in with Google to use it, or continue with E-mail.", text("accountExistsDescription")
ys = [one(n)["rect"][1] for n in ("accountExistsSwitch_apple", "accountExistsSwitch_googleplay")]
assert ys[0] < ys[1], ys
assert not shown("accountExistsSwitch_email")
' || fail=1
  python3 - "$work/exists.jsonl" <<'PY' || fail=1
import json, sys
bodies = [j.get("body") for j in map(json.loads, open(sys.argv[1])) if j.get("name") == "sendEmailVerifyCode"]
assert [b.get("with_precheck") for b in bodies] == [True, False], bodies
assert all(b.get("email") == "me@example.com" for b in bodies), bodies
PY
fi

# ---- the address page on the desktop card: the newest address used in the field with its clear
# icon and the terms line; cleared, then a pasted six-per-em space is taken out; continue leads
# to the code page with the address as its route argument (no second request), whose tips show
# from the tenth second on, the delay tip for a slow webmail; back returns to the address. ----
python3 - "$script" "$work/pages.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["http"]["sendEmailVerifyCode"] = {"code": 0, "message": "", "fields": {"verify_id": 57, "expire": 4102444800}}
json.dump(d, open(sys.argv[2], "w"))
PY
state "$work/pages" ', "tavoapp.com.tavo.cc/emailHistory": ["old@example.com", "me@example.com"]'
script="$work/pages.json" TAVO_SLOW_EMAIL_DOMAINS=qq.com drive pages "$work/pages" "[
  $(wait_text darkTextInput 'me@example.com'),
  {\"tree\": \"$work/pages-open.json\"},
  {\"click\": \"emailClear\"},
  {\"wait_count\": {\"object\": \"emailClear\", \"count\": 0, \"timeout_ms\": 20000}},
  $(keys 12)
  {\"key\": \"\u2006\", \"object\": \"darkTextInput\"},
  $(keys 3@qq.com)
  $(wait_text darkTextInput '123@qq.com'),
  {\"click\": \"emailContinue\"},
  $(wait_text codeSentTo 'A code was sent to <b>123@qq.com</b>' 20000),
  {\"wait_text\": {\"object\": \"emailDelayTip\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 30000}},
  {\"tree\": \"$work/pages-code.json\"},
  {\"click\": \"signInBackLink\"},
  $(wait_text pageTitle 'Use another e-mail'),
  {\"tree\": \"$work/pages-back.json\"}
]" --route /login/email/1 || fail=1
[ "$fail" = 0 ] && { check "$work/pages-open.json" '
assert tree["location"] == "/login/email/1", tree["location"]
assert shown("emailClear") and shown("signInCard") and shown("signInBackLink")
assert text("signInBackLinkLabel") == "Sign in / Sign up"
assert text("privacyLine").count("<a href=") == 2, text("privacyLine")
assert not shown("emailHistory") or not one("emailHistory").get("visible", True)
' || fail=1; }
[ "$fail" = 0 ] && { check "$work/pages-code.json" '
assert tree["location"] == "/login/email/2", tree["location"]
assert tree["extra"] == {"email": "123@qq.com", "haveExpired": False}, tree["extra"]
assert tree["query"] == {}, tree["query"]
assert text("emailSpamTip") == "No code? Check your spam folder."
assert text("emailDelayTip") == "Mail to this provider can take a few minutes to arrive. Please wait a moment.", text("emailDelayTip")
assert text("signInBackLinkLabel") == "Use another e-mail"
cells = [o for o in objs if o["objectName"] == "emailCodeCell"]
assert len(cells) == 6 and all(c["rect"][3] == 60 for c in cells), [c["rect"] for c in cells]
' || fail=1; }
[ "$fail" = 0 ] && { check "$work/pages-back.json" '
assert tree["location"] == "/login/email/1", tree["location"]
assert text("darkTextInput") == "123@qq.com", text("darkTextInput")
' || fail=1; }
[ "$fail" = 0 ] && { python3 - "$work/pages.jsonl" <<'PY' || fail=1
import json, sys
bodies = [j.get("body") for j in map(json.loads, open(sys.argv[1])) if j.get("name") == "sendEmailVerifyCode"]
assert [b.get("email") for b in bodies] == ["123@qq.com"], bodies
PY
}

# ---- a plain link to the code page brings no route argument, whatever its query says: the page
# asks for a code itself (for the address in progress, not the link's) instead of showing one as
# sent ----
python3 - "$script" "$work/plainlink.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["http"]["sendEmailVerifyCode"] = {"code": 0, "message": "", "fields": {"verify_id": 58, "expire": 4102444800}}
json.dump(d, open(sys.argv[2], "w"))
PY
state "$work/plainlink"
script="$work/plainlink.json" drive plainlink "$work/plainlink" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"link\": \"/login/email/2?email=x%40example.com&haveExpired=false\"},
  {\"wait_text\": {\"object\": \"emailResendIn\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/plainlink-tree.json\"}
]" --route /login || fail=1
[ "$fail" = 0 ] && { check "$work/plainlink-tree.json" '
assert tree["location"] == "/login/email/2", tree["location"]
assert tree["extra"] is None, tree["extra"]
assert "x@example.com" not in text("codeSentTo"), text("codeSentTo")
' || fail=1; }
[ "$fail" = 0 ] && { python3 - "$work/plainlink.jsonl" <<'PY' || fail=1
import json, sys
bodies = [j.get("body") for j in map(json.loads, open(sys.argv[1])) if j.get("name") == "sendEmailVerifyCode"]
assert len(bodies) == 1 and bodies[0].get("email") != "x@example.com", bodies
PY
}

# ---- a code check answered after the user left the code page: the session is stored, the
# page the user went to stays ----
python3 - "$script" "$work/late.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["http"]["sendEmailVerifyCode"] = {"code": 0, "message": "", "fields": {"verify_id": 56, "expire": 4102444800}}
d["http"]["emailLogin"] = {"code": 0, "message": "", "delay_ms": 2500,
                           "fields": {"user_token": "tok-late", "user_id": 46, "email": "me@example.com", "new_user": False}}
json.dump(d, open(sys.argv[2], "w"))
PY
state "$work/late"
# The completion has run once the core was asked for the node regions after the user's details
# (the step right before the sign-in's answer): a watcher of the journal says so with a file.
python3 - "$work/late.jsonl" "$work/late-completed" <<'PY' &
import json, os, sys, time
journal, done = sys.argv[1:]
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    calls = []
    if os.path.exists(journal):
        for line in open(journal):
            try: j = json.loads(line)
            except ValueError: continue
            calls.append("getUserInfo" if j.get("name") == "getUserInfo" else j.get("call"))
    if "getUserInfo" in calls and "refresh" in calls[calls.index("getUserInfo"):]:
        open(done, "w").close()
        break
    time.sleep(0.05)
PY
pids+=($!)
script="$work/late.json" drive late "$work/late" "[
  $(wait_text pageTitle 'Use another e-mail'),
  $(keys me@example.com)
  {\"click\": \"emailContinue\"},
  $(wait_text codeSentTo 'A code was sent to <b>me@example.com</b>' 20000),
  $(for d in 1 2 3 4 5 6; do printf '{"key": "%s", "object": "emailCodeField"},' "$d"; done)
  {\"link\": \"/login\"},
  {\"wait_file\": {\"path\": \"$work/late-completed\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/late.json-tree\"}
]" --route /login/email/1 || fail=1
check "$work/late.json-tree" 'assert tree["location"] == "/login", tree["location"]' || fail=1
python3 - "$work/late.jsonl" "$work/late.jsonl" <<'PY' || fail=1
import json, sys
calls = [j.get("name") for j in map(json.loads, open(sys.argv[2])) if j.get("call") == "http_request"]
# the late answer came and completed the sign-in (the user's details were fetched after it)
assert "emailLogin" in calls and "getUserInfo" in calls[calls.index("emailLogin"):], calls
PY

# ---- Apple in the browser: no browser here, so it says so ----
state "$work/nobrowser"
drive nobrowser "$work/nobrowser" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"click\": \"signInApple\"},
  {\"wait_text\": {\"object\": \"toastCard\", \"property\": \"message\", \"text\": \"Could not open the browser\", \"timeout_ms\": 10000}},
  {\"screenshot\": \"$shots/signin-apple-no-browser.png\"}
]" --route /login || fail=1

# ---- Apple in the browser on an X server: the browser's answer comes back through a second host ----
if command -v xvfb-run >/dev/null; then
  state "$work/apple"
  cat > "$work/browser" <<BROWSER
#!/usr/bin/env bash
# The browser and the service's callback page: the authorization address is kept, and the answer
# goes back as the "tavo" link the desktop hands to a new tavo-host.
printf '%s' "\$1" > "$work/browser-url"
st=\$(printf '%s' "\$1" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
# A link longer than a running host takes: the new host must not start a second App.
"$host" --app "$app" --state-dir "$work/apple" "tavo://tavo.macos/\$(head -c 5000 /dev/zero | tr '\\0' x)" \
  > "$work/long-link.txt" 2>&1
echo "\$?" > "$work/long-link.rc"
"$host" --app "$app" --state-dir "$work/apple" "tavo://tavo.macos/apple_login?id_token=IDT-apple&state=\$st" \
  > "$work/second-host.txt" 2>&1
touch "$work/browser-done"
BROWSER
  chmod +x "$work/browser"
  # apple_run NAME SCRIPT BROWSER STEPS...: on the sign-in page, Apple's button, the browser's
  # callback link through a second host, then the steps; the state dir is $work/NAME.
  apple_run() {
    local name="$1" core_script="$2" browser="$3"; shift 3
    local IFS=,
    printf '[%s, {"click": "signInApple"}, {"wait_file": {"path": "%s", "timeout_ms": 60000}}, %s]' \
      "$(wait_text pageTitle 'Welcome to Tavo')" "$work/browser-done" "$*" > "$work/$name-steps.json"
    BROWSER="$browser" QT_QPA_PLATFORM=xcb TAVO_FAKE_CORE_SCRIPT="$core_script" TAVO_FAKE_CORE_JOURNAL="$work/$name.jsonl" \
      xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
      "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/$name" --route /login \
      --steps "$work/$name-steps.json" >"$work/$name-out.txt" 2>"$work/$name-err.txt" || {
        echo "FAIL: $name: host exited $?"; tail -20 "$work/$name-err.txt"; cat "$work/second-host.txt" 2>/dev/null; return 1; }
  }
  apple_run apple "$script" "$work/browser" "$(wait_text connectLabel Connect 60000)" '{"settle": true}' \
    "{\"tree\": \"$work/apple.json\"}" "{\"screenshot\": \"$shots/signin-apple-home.png\"}" || fail=1
  if [ "$fail" = 0 ]; then
    python3 - "$work" <<'PY' || fail=1
import json, re, sys
work = sys.argv[1]
url = open(f"{work}/browser-url").read()
m = re.fullmatch(r"https://appleid\.apple\.com/auth/authorize\?response_type=code%20id_token&response_mode=form_post"
                 r"&client_id=cc\.tavo\.test&redirect_uri=https%3A%2F%2Fapi\.tavo\.test%2Fapple%2Fcallback"
                 r"&scope=name%20email&state=([0-9a-f]{32})", url)
assert m, url
assert "took the link" in open(f"{work}/second-host.txt").read(), open(f"{work}/second-host.txt").read()
assert open(f"{work}/long-link.rc").read().strip() == "1", open(f"{work}/long-link.txt").read()
assert "did not take the link" in open(f"{work}/long-link.txt").read(), open(f"{work}/long-link.txt").read()
t = json.load(open(f"{work}/apple.json"))
assert t["location"].startswith("/home"), t["location"]
logins = [j for j in map(json.loads, open(f"{work}/apple.jsonl")) if j.get("name") == "appleLogin"]
assert len(logins) == 1, logins
body = logins[0]["body"]
assert body["token"] == "IDT-apple" and len(body["device_id"]) == 36, body
assert "tok-apple" in open(f"{work}/apple/secure_store.json").read(), "the token is not stored"
prefs = json.load(open(f"{work}/apple/preferences.json"))
assert prefs.get("tavoapp.com.tavo.cc/firstLoginOperation") == "apple_sign_in", prefs.get("tavoapp.com.tavo.cc/firstLoginOperation")
PY
  fi
  # The service refuses the Apple sign-in: the toast shows its message, then the help line, and
  # the sign-in page stays.
  state "$work/apple-refused"
  python3 - "$script" "$work/apple-refused.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["http"]["appleLogin"] = {"code": 1003, "message": "Apple account refused", "fields": {}}
json.dump(d, open(sys.argv[2], "w"))
PY
  rm -f "$work/browser-done"
  # The same browser, whose callback link goes to the host of this run.
  sed "s|\"$work/apple\"|\"$work/apple-refused\"|g" "$work/browser" > "$work/browser-refused"
  chmod +x "$work/browser-refused"
  apple_run apple-refused "$work/apple-refused.json" "$work/browser-refused" \
    "$(wait_text noticeMessage 'Apple account refused\nApple sign-in did not finish. Try again, or sign in with your e-mail.' 60000)" \
    "{\"tree\": \"$work/apple-refused-tree.json\"}" || fail=1
  check "$work/apple-refused-tree.json" 'assert tree["location"].startswith("/login"), tree["location"]' || fail=1
else
  echo "SKIP: the browser sign-in on an X server needs xvfb-run"
fi

# ---- Google in the browser on an X server: the browser comes back to App's loopback listener ----
# A token address stand-in checks the code, the PKCE verifier against the challenge the browser
# saw, the redirect and the client, and answers the identity token.
if command -v xvfb-run >/dev/null; then
  state "$work/google"
  python3 - "$work" <<'PY' &
import base64, hashlib, http.server, json, sys, urllib.parse
work = sys.argv[1]
class Token(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        form = dict(urllib.parse.parse_qsl(self.rfile.read(int(self.headers["Content-Length"])).decode()))
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(open(f"{work}/google-url").read()).query))
        challenge = base64.urlsafe_b64encode(hashlib.sha256(form.get("code_verifier", "").encode()).digest()).rstrip(b"=").decode()
        ok = (self.path == "/token" and form.get("grant_type") == "authorization_code" and form.get("code") == "CODE-1"
              and challenge == q.get("code_challenge") and form.get("redirect_uri") == q.get("redirect_uri")
              and form.get("client_id") == q.get("client_id") == "cid.test")
        open(f"{work}/token-checked", "w").write("ok" if ok else json.dumps(form))
        out = json.dumps({"id_token": "IDT-google", "access_token": "AT"} if ok else {"error": "invalid_grant"}).encode()
        self.send_response(200 if ok else 400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), Token)
open(f"{work}/token-port.tmp", "w").write(str(s.server_port))
import os; os.rename(f"{work}/token-port.tmp", f"{work}/token-port")
s.handle_request()
PY
  token_pid=$!
  for _ in $(seq 600); do [ -f "$work/token-port" ] && break; sleep 0.1; done
  cat > "$work/gbrowser" <<BROWSER
#!/usr/bin/env bash
# The browser: Google's page is taken as signed in; it sends the browser back to the redirect.
printf '%s' "\$1" > "$work/google-url"
redirect=\$(python3 -c 'import sys, urllib.parse as u; print(dict(u.parse_qsl(u.urlsplit(sys.argv[1]).query))["redirect_uri"])' "\$1")
st=\$(python3 -c 'import sys, urllib.parse as u; print(dict(u.parse_qsl(u.urlsplit(sys.argv[1]).query))["state"])' "\$1")
curl -s -o /dev/null -w '%{http_code}' "\${redirect}?code=CODE-0&state=not-ours" > "$work/wrong-state-status"
curl -s -o "$work/landing.html" -w '%{http_code}' "\${redirect}?code=CODE-1&state=\$st" > "$work/redirect-status"
touch "$work/gbrowser-done"
BROWSER
  chmod +x "$work/gbrowser"
  printf '%s' "[
    $(wait_text pageTitle 'Welcome to Tavo'),
    {\"click\": \"signInGoogle\"},
    {\"wait_file\": {\"path\": \"$work/gbrowser-done\", \"timeout_ms\": 60000}},
    $(wait_text connectLabel Connect 60000),
    {\"settle\": true},
    {\"tree\": \"$work/google.json\"}
  ]" > "$work/google-steps.json"
  BROWSER="$work/gbrowser" QT_QPA_PLATFORM=xcb TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/google.jsonl" \
    TAVO_GOOGLE_CLIENT_ID=cid.test TAVO_GOOGLE_AUTH_URL=https://accounts.google.test/auth \
    TAVO_GOOGLE_TOKEN_URL="http://127.0.0.1:$(cat "$work/token-port")/token" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/google" --route /login \
    --steps "$work/google-steps.json" >"$work/google-out.txt" 2>"$work/google-err.txt" || {
      echo "FAIL: google: host exited $?"; tail -20 "$work/google-err.txt"; fail=1; }
  kill "$token_pid" 2>/dev/null || true; wait "$token_pid" 2>/dev/null || true
  if [ "$fail" = 0 ]; then
    python3 - "$work" <<'PY' || fail=1
import json, re, sys, urllib.parse
work = sys.argv[1]
url = open(f"{work}/google-url").read()
parts = urllib.parse.urlsplit(url)
assert (parts.scheme, parts.netloc, parts.path) == ("https", "accounts.google.test", "/auth"), url
q = dict(urllib.parse.parse_qsl(parts.query))
assert q["response_type"] == "code" and q["client_id"] == "cid.test" and q["scope"] == "openid email", q
assert q["code_challenge_method"] == "S256" and re.fullmatch(r"[A-Za-z0-9_-]{43}", q["code_challenge"]), q
assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", q["redirect_uri"]) and re.fullmatch(r"[0-9a-f]{32}", q["state"]), q
assert open(f"{work}/wrong-state-status").read() == "404"
assert open(f"{work}/redirect-status").read() == "200"
assert open(f"{work}/token-checked").read() == "ok", open(f"{work}/token-checked").read()
logins = [j for j in map(json.loads, open(f"{work}/google.jsonl")) if j.get("name") == "googleLogin"]
assert len(logins) == 1, logins
assert logins[0]["body"]["token"] == "IDT-google" and len(logins[0]["body"]["device_id"]) == 36, logins[0]["body"]
t = json.load(open(f"{work}/google.json"))
assert t["location"].startswith("/home"), t["location"]
assert "tok-google" in open(f"{work}/google/secure_store.json").read(), "the token is not stored"
PY
  fi
else
  echo "SKIP: the Google sign-in on an X server needs xvfb-run"
fi

# ---- a code request pending from an earlier run: the sign-in page reopens the code page (its
# code still holds, so none is sent), and Back shows the address page with the address ----
state "$work/pending" ', "tavoapp.com.tavo.cc/lastEmailVerifyExpire": 4102444800000, "tavoapp.com.tavo.cc/emailHistory": ["old@example.com", "me@example.com"]'
drive pending "$work/pending" "[
  $(wait_text codeSentTo 'A code was sent to <b>me@example.com</b>' 20000),
  {\"screenshot\": \"$shots/signin-pending-code.png\"},
  {\"click\": \"signInBackLink\"},
  $(wait_text pageTitle 'Use another e-mail'),
  {\"tree\": \"$work/pending-address.json\"}
]" --route /login || fail=1
check "$work/pending-address.json" 'assert text("darkTextInput") == "me@example.com", text("darkTextInput")' || fail=1
python3 - "$work/pending.jsonl" "$work/pending/preferences.json" <<'PY' || fail=1
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
sent = [c for c in calls if c.get("call") == "http_request" and c.get("name") == "sendEmailVerifyCode"]
assert not sent, ("a new code was asked for", sent)
prefs = json.load(open(sys.argv[2]))
assert "tavoapp.com.tavo.cc/lastEmailVerifyExpire" not in prefs, "the pending expiry stays stored"
PY

exit $fail
