#!/usr/bin/env bash
# The account pages through tavo-host on the scripted fake core: the account pane signs out
# (service answering, service stopped, no core at all) and ends on "/login" with nothing of
# the account left; the deletion page runs its three steps (a wrong code, then the right one)
# and ends on "/login" after the core's clean-up; the TV deletion page takes the remote's focus;
# a toast of each kind and the loading overlay, posted on the UI event bus.
# Every wait is for a condition with a generous deadline (the checks run on loaded machines).
set -euo pipefail
host="$1"; app="$2"; core="$3"; script="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
fail=0

signed_in_state() { # dir
  mkdir -m 700 "$1"
  printf '{"tavoapp.com.tavo.cc/token": "tok-1", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/netToken": "net-1", "tavoapp.com.tavo.cc/vlessUserId": ["7"]}' \
    > "$1/preferences.json"
  printf 'tok-1' > "$1/login.cache"
}
drive() { # name state steps [host args...]
  local name="$1" state="$2" steps="$3"; shift 3
  "$host" --app "$app" --state-dir "$state" --headless --steps "$steps" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || { echo "FAIL: $name: host exited $?"; tail -40 "$work/$name.err"; return 1; }
}
no_trace() { # name state tree
  python3 - "$@" <<'PY'
import json, os, sys
name, state, tree = sys.argv[1:4]
t = json.load(open(tree))
assert t["location"] == "/login", f"{name}: location {t['location']}"
texts = [str(o.get("text", "")) + str(o.get("label", "")) for o in t["objects"]]
assert not any("me@example.com" in x for x in texts), f"{name}: the old e-mail is still shown"
assert not any(o["objectName"] == "loadingOverlay" for o in t["objects"]), f"{name}: overlay still shown"
for f in ("preferences.json", "secure_store.json"):
    p = os.path.join(state, f)
    body = open(p).read() if os.path.exists(p) else ""
    for secret in ("tok-1", "me@example.com", "net-1"):
        assert secret not in body, f"{name}: {secret} left in {f}"
prefs = json.load(open(os.path.join(state, "preferences.json")))
assert prefs.get("tavoapp.com.tavo.cc/userId") == 0, f"{name}: user id {prefs.get('tavoapp.com.tavo.cc/userId')}"
assert "tavoapp.com.tavo.cc/vlessUserId" not in prefs, f"{name}: VLESS user ids kept"
assert open(os.path.join(state, "login.cache")).read() == "", f"{name}: token cache not emptied"
PY
}

# ---- sign-out from the account pane ----
signout_steps() { # name -> steps file
  cat > "$work/$1.json" <<STEPS
[
  {"wait_text": {"object": "accountEmail", "text": "me@example.com", "timeout_ms": 30000}},
  {"screenshot": "$work/$1-signed-in.png"},
  {"click": "signOutButton"},
  {"wait_text": {"object": "confirmTitle", "text": "Sign out of this device?", "timeout_ms": 10000}},
  {"screenshot": "$work/$1-confirm.png"},
  {"click": "confirmAccept"},
  {"wait_text": {"object": "sceneLocation", "text": "/login", "timeout_ms": 30000}},
  {"wait_text": {"object": "sceneOverlay", "text": "overlay gone", "timeout_ms": 60000}},
  {"tree": "$work/$1-tree.json"},
  {"screenshot": "$work/$1-signed-out.png"}
]
STEPS
}
signout() { # name script|"" -> runs the pane scene and checks the end state
  local name="$1" sc="$2"; local state="$work/$name-state"
  signed_in_state "$state"
  signout_steps "$name"
  local core_args=()
  if [ -n "$sc" ]; then core_args=(--core "$core"); export TAVO_FAKE_CORE_SCRIPT="$sc" TAVO_FAKE_CORE_JOURNAL="$work/$name.jsonl"
  # No core: a path with no library, so a core built beside App is not taken either.
  else core_args=(--core "$work/no-core/libtavo_ffi.so"); fi
  TAVO_UI_SCENE=account/AccountPaneScene.qml drive "$name" "$state" "$work/$name.json" --route /setting "${core_args[@]}" --tunnel standin || return 1
  unset TAVO_FAKE_CORE_SCRIPT TAVO_FAKE_CORE_JOURNAL
  no_trace "$name" "$state" "$work/$name-tree.json" || return 1
  python3 - "$work/$name-tree.json" <<'PY' || return 1
import json, sys
objs = {o["objectName"]: o for o in json.load(open(sys.argv[1]))["objects"]}
assert "signInButton" in objs and "signOutButton" not in objs, "the pane does not show the signed-out form"
PY
}
journal_order() { # journal calls... : each call present, in this order
  python3 - "$@" <<'PY'
import json, sys
path, want = sys.argv[1], sys.argv[2:]
lines = [json.loads(l) for l in open(path)]
calls = [(j.get("name") if j.get("call") == "http_request" else j.get("call")) for j in lines]
pos = []
for w in want:
    assert w in calls, f"{w} not in the core's journal: {calls}"
    pos.append(calls.index(w))
assert pos == sorted(pos), f"order {list(zip(want, pos))}"
PY
}

signout answered "$script" || fail=1
journal_order "$work/answered.jsonl" logout disconnect clear_skeins_local clear_connection_history || fail=1
python3 - "$work/answered.jsonl" <<'PY' || fail=1
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
logout = [j for j in lines if j.get("call") == "http_request" and j.get("name") == "logout"]
assert logout and logout[0]["token_present"], f"logout sent without the session's token: {logout}"
stop = [j for j in lines if j.get("call") == "disconnect"][0]
assert stop["reason"] == 3 and stop["source"] != 0, f"stop {stop}"
PY

# The service does not answer: the sign-out ends on "/login" all the same.
python3 - "$script" "$work/stopped-service.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["http"]["logout"] = {"failure_kind": 2, "failure": "connection refused", "status": 0, "delay_ms": 300}
json.dump(s, open(sys.argv[2], "w"))
PY
signout stopped "$work/stopped-service.json" || fail=1
# No core at all: nothing accepts the stop, the sign-out goes on.
signout nocore "" || fail=1
grep -q "not accepted: vpn domain unavailable, continuing" "$work/nocore.out" "$work/nocore.err" || { echo "FAIL: no 'not accepted' line without a core"; fail=1; }

# ---- account deletion, desktop ----
state="$work/delete-state"; signed_in_state "$state"
keys() { for d in $(echo "$1" | grep -o .); do printf '{"key": "%s", "object": "darkTextInput"},' "$d"; done; }
cat > "$work/delete.json" <<STEPS
[
  {"wait_text": {"object": "deleteStepTitle", "text": "Delete my account", "timeout_ms": 30000}},
  {"wait_text": {"object": "deleteAccountEmail", "text": "me@example.com", "timeout_ms": 10000}},
  {"screenshot": "$work/delete-0.png"},
  {"click": "deletePrimary"},
  {"wait_text": {"object": "deleteStepTitle", "text": "Verify your e-mail", "timeout_ms": 10000}},
  {"click": "deletePrimary"},
  {"wait_text": {"object": "capsuleLabel", "text": "Continue", "timeout_ms": 20000}},
  $(keys 012345)
  {"click": "deletePrimary"},
  {"wait_text": {"object": "deleteInvalidCode", "text": "Invalid code", "timeout_ms": 20000}},
  {"screenshot": "$work/delete-1-invalid.png"},
  {"tree": "$work/delete-1.json"},
  $(keys 654321)
  {"click": "deletePrimary"},
  {"wait_text": {"object": "deleteStepTitle", "text": "Delete your account?", "timeout_ms": 20000}},
  {"screenshot": "$work/delete-2.png"},
  {"click": "deletePrimary"},
  {"wait_text": {"object": "pageTitle", "text": "Welcome to Tavo", "timeout_ms": 30000}},
  {"tree": "$work/delete-end.json"}
]
STEPS
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/delete.jsonl"
drive delete "$state" "$work/delete.json" --route /delete_account --core "$core" --tunnel standin || fail=1
unset TAVO_FAKE_CORE_SCRIPT TAVO_FAKE_CORE_JOURNAL
if [ "$fail" = 0 ]; then
  no_trace delete "$state" "$work/delete-end.json" || fail=1
  journal_order "$work/delete.jsonl" requestAccountDeletionCode verifyAccountDeletionCode confirmAccountDeletion \
    disconnect clear_skeins_local clear_connection_history || fail=1
  python3 - "$work" "$state" <<'PY' || fail=1
import json, sys
work, state = sys.argv[1:3]
t = json.load(open(f"{work}/delete-1.json"))
field = [o for o in t["objects"] if o["objectName"] == "darkTextInput"][0]
assert field.get("text") == "", f"the wrong code stays in the field: {field}"
lines = [json.loads(l) for l in open(f"{work}/delete.jsonl")]
assert not any(j.get("call") == "http_request" and j.get("name") == "logout" for j in lines), "deletion sent a logout"
stop = [j for j in lines if j.get("call") == "disconnect"][0]
assert stop["reason"] == 4, f"stop {stop}"
log = open(f"{state}/network.log").read() if __import__("os").path.exists(f"{state}/network.log") else ""
assert "del-secret-1" not in log, "the deletion token reached the network log"
PY
fi

# ---- account deletion, TV: the primary button holds the remote's focus ----
state="$work/tv-state"; signed_in_state "$state"
# Digits go to whatever holds the focus: the code entry, once the code was sent.
tvkeys() { for d in $(echo "$1" | grep -o .); do printf '{"key": "%s"},' "$d"; done; }
cat > "$work/tv.json" <<STEPS
[
  {"wait_text": {"object": "deleteAccountEmail", "text": "E-mail: me@example.com", "timeout_ms": 30000}},
  {"settle": true},
  {"tree": "$work/tv-tree.json"},
  {"screenshot": "$work/tv-0.png"},
  {"key": "Right"},
  {"settle": true},
  {"tree": "$work/tv-right.json"},
  {"screenshot": "$work/tv-right.png"},
  {"key": "Left"},
  {"settle": true},
  {"tree": "$work/tv-left.json"},
  {"key": "Return"},
  {"wait_text": {"object": "deleteStepTitle", "text": "Verify your e-mail", "timeout_ms": 10000}},
  {"settle": true},
  {"key": "Return"},
  {"wait_text": {"object": "deleteResendIn", "matches": "Resend in [0-9]+s", "timeout_ms": 20000}},
  {"settle": true},
  {"tree": "$work/tv-code.json"},
  $(tvkeys 01a2345)
  {"wait_text": {"object": "deleteInvalidCode", "text": "Invalid code", "timeout_ms": 20000}},
  {"settle": true},
  {"tree": "$work/tv-invalid.json"},
  {"screenshot": "$work/tv-invalid.png"},
  $(tvkeys 654321)
  {"wait_text": {"object": "deleteStepTitle", "text": "Delete your account?", "timeout_ms": 20000}},
  {"screenshot": "$work/tv-final.png"}
]
STEPS
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/tv.jsonl"
drive tv "$state" "$work/tv.json" --route /delete_account --layout tv --core "$core" --tunnel standin || fail=1
unset TAVO_FAKE_CORE_SCRIPT TAVO_FAKE_CORE_JOURNAL
python3 - "$work" <<'PY' || fail=1
import json, sys
def focused(name):
    t = json.load(open(f"{sys.argv[1]}/{name}.json"))
    assert t["page"] == "TvDeleteAccountPage", t["page"]
    return [o["objectName"] for o in t["objects"] if o.get("activeFocus") and o["objectName"] not in ("page", "pageLoader")], t
f, t = focused("tv-tree")
assert f == ["deletePrimary"], f
assert any(o["objectName"] == "tvKeyHints" for o in t["objects"])
assert focused("tv-right")[0] == ["deleteCancel"], focused("tv-right")[0]
assert focused("tv-left")[0] == ["deletePrimary"], focused("tv-left")[0]
# The code entry takes the focus once the code was sent; the letter is dropped, the sixth
# digit verifies by itself and a wrong code empties the cells.
assert focused("tv-code")[0] == ["tvDeleteCodeInput"], focused("tv-code")[0]
f, t = focused("tv-invalid")
assert f == ["tvDeleteCodeInput"], f
field = [o for o in t["objects"] if o["objectName"] == "tvDeleteCodeInput"][0]
assert field.get("text") == "", f"the wrong code stays in the field: {field}"
lines = [json.loads(l) for l in open(f"{sys.argv[1]}/tv.jsonl")]
codes = [j for j in lines if j.get("call") == "http_request" and j.get("name") == "verifyAccountDeletionCode"]
assert len(codes) == 2, f"one verification per six digits: {codes}"
PY

# ---- e-mail sign-in: address, code, then home with the session stored ----
state="$work/email-state"; mkdir -m 700 "$state"
cat > "$work/email.json" <<STEPS
[
  {"wait_text": {"object": "pageTitle", "text": "Welcome to Tavo", "timeout_ms": 30000}},
  {"click": "emailSignIn"},
  {"wait_text": {"object": "pageTitle", "text": "Use another e-mail", "timeout_ms": 30000}},
  $(keys me@example.com)
  {"click": "emailContinue"},
  {"wait_text": {"object": "codeSentTo", "text": "A code was sent to <b>me@example.com</b>", "timeout_ms": 20000}},
  {"screenshot": "$work/email-code.png"},
  $(for d in 1 2 3 4 5 6; do printf '{"key": "%s", "object": "emailCodeField"},' "$d"; done)
  {"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 30000}},
  {"tree": "$work/email-end.json"}
]
STEPS
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/email.jsonl"
drive email "$state" "$work/email.json" --route /login --core "$core" --tunnel standin || fail=1
unset TAVO_FAKE_CORE_SCRIPT TAVO_FAKE_CORE_JOURNAL
python3 - "$work" "$state" <<'PY' || fail=1
import json, sys
work, state = sys.argv[1:3]
t = json.load(open(f"{work}/email-end.json"))
assert t["location"].startswith("/home"), t["location"]
assert "tok-new" in open(f"{state}/secure_store.json").read(), "the token is not stored"
assert open(f"{state}/login.cache").read() == "tok-new", "the token cache holds another token"
prefs = json.load(open(f"{state}/preferences.json"))
assert prefs.get("tavoapp.com.tavo.cc/firstLoginOperation") == "email_sign_in", prefs.get("tavoapp.com.tavo.cc/firstLoginOperation")
lines = [json.loads(l) for l in open(f"{work}/email.jsonl")]
names = [j.get("name") for j in lines if j.get("call") == "http_request"]
for n in ("sendEmailVerifyCode", "emailLogin", "getUserInfo"):
    assert n in names, (n, names)
PY

# ---- notices: a toast of each kind, each new one replacing the last; the overlay by the bus ----
state="$work/notices-state"; mkdir -m 700 "$state"
toast_of() { # kind seconds: the toast shows that kind for that time
  printf '{"wait_text": {"object": "toastCard", "property": "kind", "text": "%s", "timeout_ms": 20000}}, ' "$1"
  printf '{"wait_text": {"object": "toastCard", "property": "duration", "text": "%s", "timeout_ms": 5000}}' "$2"
}
cat > "$work/notices.json" <<STEPS
[
  {"wait_text": {"object": "sceneOverlay", "text": "overlay gone", "timeout_ms": 30000}},
  {"click": "noticeSuccess"}, $(toast_of success 3), {"settle": true}, {"tree": "$work/notice-success.json"}, {"screenshot": "$work/notice-success.png"},
  {"click": "noticeInfo"}, $(toast_of info 5), {"settle": true}, {"tree": "$work/notice-info.json"}, {"screenshot": "$work/notice-info.png"},
  {"click": "noticeWarning"}, $(toast_of warning 7), {"settle": true}, {"tree": "$work/notice-warning.json"}, {"screenshot": "$work/notice-warning.png"},
  {"click": "noticeError"}, $(toast_of error 7), {"settle": true}, {"tree": "$work/notice-error.json"}, {"screenshot": "$work/notice-error.png"},
  {"click": "noticeOverlay"},
  {"wait_text": {"object": "sceneOverlay", "text": "overlay shown", "timeout_ms": 20000}},
  {"settle": true},
  {"click": "noticeSuccess"},
  {"settle": true},
  {"tree": "$work/overlay-on.json"}, {"screenshot": "$work/overlay-on.png"},
  {"wait_text": {"object": "sceneOverlay", "text": "overlay gone", "timeout_ms": 20000}},
  {"tree": "$work/overlay-off.json"}
]
STEPS
TAVO_UI_SCENE=account/NoticesScene.qml drive notices "$state" "$work/notices.json" --route /setting || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def objs(name): return json.load(open(f"{work}/{name}.json"))["objects"]
def messages(o): return [x["text"] for x in o if x["objectName"] == "noticeMessage"]
texts = {}
for kind in ("success", "info", "warning", "error"):
    o = objs(f"notice-{kind}")
    assert [x["objectName"] for x in o].count("toastCard") == 1, kind  # one toast at a time
    m = messages(o)
    assert len(m) == 1 and m[0] and not m[0].startswith("notice_"), (kind, m)
    texts[kind] = m[0]
assert len(set(texts.values())) == 4, texts
on = objs("overlay-on")
assert any(x["objectName"] == "loadingOverlay" for x in on), "the overlay is not shown"
# The overlay takes the click: the error toast still shows, no success toast came.
assert messages(on) == [texts["error"]], messages(on)
assert not any(x["objectName"] == "loadingOverlay" for x in objs("overlay-off")), "the overlay stayed"
PY

# ---- the desktop settings list: its groups in order, "about_us" with its dot when an update exists;
# the Telegram row in Russian only ----
settings_list() { # name prefs-json
  local state="$work/$1-state"; mkdir -m 700 "$state"
  printf '%s' "$2" > "$state/preferences.json"
  cat > "$work/$1.json" <<STEPS
[
  {"wait_text": {"object": "settingsListRow_about_us", "property": "visible", "text": "true", "timeout_ms": 30000}},
  {"settle": true},
  {"tree": "$work/$1-tree.json"},
  {"screenshot": "$work/$1.png"}
]
STEPS
  drive "$1" "$state" "$work/$1.json" --route /settings --layout desktop
}
settings_list list-en '{"tavoapp.com.tavo.cc/token": "tok-1", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/canUpgrade": true}' || fail=1
settings_list list-ru '{"tavoapp.com.tavo.cc/haveSkipLogin": true, "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ru"}' || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def rows(name):
    objs = json.load(open(f"{work}/{name}-tree.json"))["objects"]
    r = sorted((o for o in objs if o["objectName"].startswith("settingsListRow_")), key=lambda o: o["rect"][1])
    return [o["objectName"][len("settingsListRow_"):] for o in r], {o["objectName"] for o in objs}
en, en_names = rows("list-en")
ru, ru_names = rows("list-ru")
assert en == ["home_preferences", "help_center", "report", "about_us"], en
assert ru == ["home_preferences", "help_center", "report", "telegram_group", "about_us"], ru
assert "settingsListDot_about_us" in en_names, "no dot with an update"
assert "settingsListDot_about_us" not in ru_names, "a dot without an update"
PY

for p in email-code answered-signed-in answered-confirm answered-signed-out delete-0 delete-1-invalid delete-2 tv-0 notice-success notice-error overlay-on; do
  head -c 8 "$work/$p.png" 2>/dev/null | od -An -c | grep -q 'P   N   G' || { echo "FAIL: no $p.png"; fail=1; }
done
if [ -n "${TAVO_KEEP_SHOTS:-}" ]; then mkdir -p "$TAVO_KEEP_SHOTS"; cp "$work"/*.png "$TAVO_KEEP_SHOTS"/; fi
exit $fail
