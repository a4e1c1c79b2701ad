#!/usr/bin/env bash
# App on the real core (the build that trusts the stand-in's test root) against tavo-core-service,
# headless through tavo-host: the e-mail sign-in (the address, the code sent, the six digits, the
# home page signed in, the requests at the service with the address and the code, the session
# stored); every hook of the shell's and the bridges' dependency structs is
# set at App's start; App's own requests carry the host's user agent; once the host has named the
# store region and the time-zone country and the language is switched to 繁體中文, the core's own
# requests carry the new language and both regions (the VPN inputs App pushed).
#   headless_core_real.sh HOST APP CORE SERVICE [SHOTS_DIR]
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
service="$4"; shots="${5:-$work}"

printf '%s' '{"regions": {"global": ["US", "JP"]}, "choices": {"mode": "global", "selected": {"global": "US"}},
  "user": {"email": "me@example.com", "user_id": 42}, "routes": {"/api/analyse/event": {},
  "/api/user/auth/email_verify": {"fields": {"verify_id": 91, "expire": 4102444800}},
  "/api/user/auth/email_login": {"fields": {"user_token": "tok-mail", "user_id": 42, "email": "me@example.com", "new_user": false}}}}' \
  > "$work/service.json"
"$service" --port-file "$work/port" --root-file "$work/root.pem" --script "$work/service.json" \
  --log "$work/service.log" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/port" ] && [ -s "$work/root.pem" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "FAIL: tavo-core-service did not start"; cat "$work/service.err"; exit 1; }
mkdir -m 700 "$work/run"
printf '{"tavoapp.com.tavo.cc/token": "tok-real", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/userId": 42}' \
  > "$work/run/preferences.json"
printf '{"base_url_for_app": "https://127.0.0.1:%s"}' "$(tr -d '\n' < "$work/port")" > "$work/run/secure_store.json"
chmod 600 "$work/run/secure_store.json"
printf '%s' '{"getStorefrontRegionCode": {"result": "DE"}, "getTimezoneCountryCode": {"result": "AT"}}' > "$work/answers.json"

# In the background: FLAG once a request of the service's log meets CONDITION (Python over `r`,
# one logged request; `own` tells the core's own requests from App's); gives up after 120 s.
await_request() {
  python3 - "$work/service.log" "$1" "$2" <<'PY' &
import json, os, sys, time
path, flag, cond = sys.argv[1:4]
apps = ("/api/app/config", "/api/app/language", "/api/user/info", "/api/analyse/event", "/api/analyse/api_speed_test")
own = lambda r: not r["path"].split("?")[0] in apps
end = time.time() + 120
while time.time() < end:
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            try:
                r = json.loads(line)
            except ValueError:
                continue
            r.setdefault("headers", {})
            if eval("(" + cond + ")", {"r": r, "own": own}):
                open(flag, "w").close()
                sys.exit(0)
    time.sleep(0.1)
PY
}
await_request "$work/agent" 'not own(r) and r["headers"].get("user-agent", "").startswith("Tavo/")'
await_request "$work/zh" 'own(r) and r["headers"].get("accept-language", "").startswith("zh-TW,")
  and r["headers"].get("x-clientregion", "") in ("Store/DE;Timezone/AT",) + tuple(f"Store/DE;Locale/{c};Timezone/AT" for c in ("US", "GB"))'
printf '%s' "[
  $(wait_text connectLabel Connect),
  {\"hooks\": \"$work/hooks.json\"},
  {\"wait_file\": {\"path\": \"$work/agent\", \"timeout_ms\": 60000}},
  {\"link\": \"/language_select\"},
  {\"wait_text\": {\"object\": \"languageChoice_zh-Hant\", \"property\": \"title\", \"text\": \"繁體中文\", \"timeout_ms\": 20000}},
  {\"click\": \"languageChoice_zh-Hant\"},
  {\"wait_file\": {\"path\": \"$work/zh\", \"timeout_ms\": 60000}},
  {\"link\": \"/home\"}, $(wait_text connectLabel '連線' 20000),
  {\"screenshot\": \"$shots/core-real-home-zh.png\"}]" > "$work/steps.json"
TAVO_FFI_TEST_ROOT="$work/root.pem" "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/run" \
  --route /home --headless --steps "$work/steps.json" --host-answers "$work/answers.json" \
  >"$work/out.txt" 2>"$work/err.txt" || {
    echo "FAIL: host exited $?"; tail -20 "$work/out.txt"; tail -30 "$work/err.txt"; tail -5 "$work/service.log"; fail=1; }
python3 - "$work/hooks.json" <<'PY' || fail=1
import json, sys
hooks = json.load(open(sys.argv[1]))
assert sorted(hooks) == ["AccountBridge", "AppBridges", "AppShell", "HttpClient(api)", "HttpClient(download)", "TavoTransport"] and all(v == [] for v in hooks.values()), hooks
PY
# The e-mail sign-in, signed out at the start.
mkdir -m 700 "$work/signin"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": false}' > "$work/signin/preferences.json"
cp "$work/run/secure_store.json" "$work/signin/secure_store.json"
typed() { local s="$1" i; for ((i = 0; i < ${#s}; i++)); do printf '{"key": "%s", "object": "%s"},' "${s:i:1}" "$2"; done; }
printf '%s' "[
  $(wait_text pageTitle 'Use another e-mail'),
  $(typed me@example.com darkTextInput)
  {\"click\": \"emailContinue\"},
  $(wait_text codeSentTo 'A code was sent to <b>me@example.com</b>'),
  {\"screenshot\": \"$shots/core-real-email-code.png\"},
  $(typed 123456 emailCodeField)
  $(wait_text connectLabel Connect),
  {\"tree\": \"$work/signin-home.json\"}]" > "$work/signin-steps.json"
TAVO_FFI_TEST_ROOT="$work/root.pem" "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$work/signin" \
  --route /login/email/1 --headless --steps "$work/signin-steps.json" --host-answers "$work/answers.json" \
  >"$work/signin-out.txt" 2>"$work/signin-err.txt" || {
    echo "FAIL: the e-mail sign-in: host exited $?"; grep -h TestDrive "$work/signin-out.txt" "$work/signin-err.txt" | tail -5; fail=1; }
python3 - "$work/service.log" "$work/signin-home.json" "$work/signin" <<'PY' || fail=1
import json, os, sys
reqs = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
sent = [r["body"] for r in reqs if r["path"].split("?")[0] == "/api/user/auth/email_verify"]
assert [b.get("email") for b in sent] == ["me@example.com"], sent
logins = [r["body"] for r in reqs if r["path"].split("?")[0] == "/api/user/auth/email_login"]
assert len(logins) == 1 and logins[0].get("email") == "me@example.com", logins
assert str(logins[0].get("verify_code")) == "123456" and logins[0].get("verify_id") == 91, logins
tree = json.load(open(sys.argv[2]))
assert tree["location"] == "/home", tree["location"]
stored = "".join(open(os.path.join(sys.argv[3], f), encoding="utf-8", errors="replace").read()
                 for f in os.listdir(sys.argv[3]) if f.endswith(".json"))
assert "tok-mail" in stored, "the session's token was not stored"
PY
exit $fail
