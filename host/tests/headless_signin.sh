#!/usr/bin/env bash
# The sign-in page headless through tavo-host on the scripted fake core: the desktop card (methods
# Apple, Google, e-mail in that order, the last used marked, the terms-and-privacy line) and the
# phone form; the account-exists chooser after an e-mail code request answered 20016 (the methods
# in Apple, Google order, continuing with e-mail asks again without the precheck); the Apple
# sign-in in the browser: without a browser it says so; with one (an X server and a scripted
# browser standing for the browser and the service's callback page) the address carries App's
# state, the callback link reaches the running host through a second tavo-host (as the desktop's
# "tavo" handler starts it) and the sign-in ends on the home page.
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

# ---- the desktop card, e-mail used last; the phone form ----
state "$work/card" ', "tavoapp.com.tavo.cc/loginType": 0'
drive card "$work/card" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  $(wait_text signInTitle 'Sign in / Sign up'),
  {\"sleep_ms\": 500},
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
' || fail=1; }
state "$work/phone"
drive phone "$work/phone" "[
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"sleep_ms\": 500},
  {\"tree\": \"$work/phone.json\"},
  {\"screenshot\": \"$shots/signin-mobile.png\"}
]" --route /login --layout mobile || fail=1
[ "$fail" = 0 ] && { check "$work/phone.json" '
assert shown("signInClose") and not shown("signInCard")
assert not [o for o in objs if o["objectName"].endswith("LastUse") and o.get("visible", True)]
' || fail=1; }

# ---- the account-exists chooser from the e-mail step ----
state "$work/exists"
drive exists "$work/exists" "[
  $(wait_text pageTitle 'Sign in with e-mail'),
  $(keys me@example.com)
  {\"click\": \"emailContinue\"},
  {\"wait_text\": {\"object\": \"accountExistsContinue\", \"property\": \"label\", \"text\": \"Continue with e-mail\", \"timeout_ms\": 20000}},
  {\"sleep_ms\": 500},
  {\"tree\": \"$work/exists.json\"},
  {\"screenshot\": \"$shots/signin-account-exists.png\"},
  {\"click\": \"accountExistsContinue\"},
  $(wait_text codeSentTo 'A code was sent to me@example.com' 20000),
  {\"screenshot\": \"$shots/signin-code-after-chooser.png\"}
]" --route /login/email/1 || fail=1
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
"$host" --app "$app" --state-dir "$work/apple" "tavo://tavo.macos/apple_login?id_token=IDT-apple&state=\$st" \
  > "$work/second-host.txt" 2>&1
touch "$work/browser-done"
BROWSER
  chmod +x "$work/browser"
  printf '%s' "[
    $(wait_text pageTitle 'Welcome to Tavo'),
    {\"click\": \"signInApple\"},
    {\"wait_file\": {\"path\": \"$work/browser-done\", \"timeout_ms\": 60000}},
    $(wait_text statusText 'Not connected' 60000),
    {\"sleep_ms\": 500},
    {\"tree\": \"$work/apple.json\"},
    {\"screenshot\": \"$shots/signin-apple-home.png\"}
  ]" > "$work/apple-steps.json"
  BROWSER="$work/browser" QT_QPA_PLATFORM=xcb TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/apple.jsonl" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/apple" --route /login \
    --steps "$work/apple-steps.json" >"$work/apple-out.txt" 2>"$work/apple-err.txt" || {
      echo "FAIL: apple: host exited $?"; tail -20 "$work/apple-err.txt"; cat "$work/second-host.txt" 2>/dev/null; fail=1; }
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
else
  echo "SKIP: the browser sign-in on an X server needs xvfb-run"
fi

exit $fail
