#!/usr/bin/env bash
# The invitation screens headless through tavo-host on the real core (the build that trusts the
# stand-in's test root) against tavo-core-service, which answers the invitation calls in the
# service's format: the invite page with the service's rewards, its records, the copied code's
# check mark (in the accent colour), the share (the copied mark, the in-app sheet with the message, the link and its QR code, one share report);
# the profile page with the hours left to enter a friend's code, the code sheet (length hint, a
# code the service does not know, then a pasted link whose code it accepts), after which the
# invitation row is gone; the invite page without rewards on the phone layout; the profile page
# signed out; the network settings page with the endpoints the host holds. Every wait is for a
# condition with a generous deadline.
#   headless_invite.sh HOST APP CORE SERVICE [SHOTS_DIR]
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
service="$4"; shots="${5:-}"
[ -n "$shots" ] || shots="$work"

start_service() { # name script-json -> sets port_<name>
  local name="$1"
  printf '%s' "$2" > "$work/$name-service.json"
  "$service" --port-file "$work/$name.port" --root-file "$work/$name-root.pem" --script "$work/$name-service.json" \
    --log "$work/$name-service.log" 2>"$work/$name-service.err" &
  pids+=($!)
  for _ in $(seq 300); do [ -s "$work/$name.port" ] && [ -s "$work/$name-root.pem" ] && break; sleep 0.1; done
  [ -s "$work/$name.port" ] || { echo "FAIL: tavo-core-service $name did not start"; cat "$work/$name-service.err"; exit 1; }
}
state() { # dir service-name signed-in(1/0) [extra prefs json fields]
  mkdir -m 700 "$1"
  local port; port=$(tr -d '\n' < "$work/$2.port")
  if [ "$3" = 1 ]; then
    printf '{"tavoapp.com.tavo.cc/token": "tok-invite", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/userId": 42%s}' "${4:-}" \
      > "$1/preferences.json"
  else
    printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$1/preferences.json"
  fi
  printf '{"base_url_for_app": "https://127.0.0.1:%s"}' "$port" > "$1/secure_store.json"
  chmod 600 "$1/secure_store.json"
}
drive() { # name service route steps [host args...]
  local name="$1" svc="$2" route="$3" steps="$4"; shift 4
  printf '%s' "$steps" > "$work/$name-steps.json"
  TAVO_FFI_TEST_ROOT="$work/$svc-root.pem" "$host" --app "$app" --core "$core" --tunnel standin \
    --state-dir "$work/$name" --route "$route" --headless --steps "$work/$name-steps.json" "$@" \
    >"$work/$name-out.txt" 2>"$work/$name-err.txt" || {
      echo "FAIL: $name: host exited $?"; tail -20 "$work/$name-out.txt"; tail -20 "$work/$name-err.txt"; return 1; }
}
requests() { # service-name path -> count of requests of that path
  python3 - "$work/$1-service.log" "$2" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j["path"].split("?")[0] == sys.argv[2]: n += 1
print(n)
PY
}

# ---- the invite page on the desktop, with the service's rewards; the share ----
start_service rewards '{"invite": {"codes": ["FRND01"]}, "user": {"email": "me@example.com", "user_id": 42, "invite_deadline_in_s": 108000}, "routes": {"/api/analyse/event": {}}}'
state "$work/share" rewards 1
drive share rewards /share "[
  $(wait_text shareTitle 'Invite friends, earn rewards'),
  $(wait_text statInvitesValue 2),
  $(wait_text inviteCodeLineValue TAVO42),
  {\"screenshot\": \"$shots/invite-share.png\"},
  {\"click\": \"recordsHeader\"},
  $(wait_text inviteRecordReward_0 '+5 GB' 10000),
  {\"tree\": \"$work/share-records.json\"},
  {\"screenshot\": \"$shots/invite-share-records.png\"},
  {\"click\": \"inviteCodeLineCopy\"},
  {\"wait_text\": {\"object\": \"shareStepsMark\", \"property\": \"source\", \"text\": \"image://shareaccent/check\", \"timeout_ms\": 10000}},
  {\"screenshot\": \"$shots/invite-share-code-copied.png\"},
  {\"click\": \"shareButton\"},
  $(wait_text shareButtonText Copied 10000),
  {\"screenshot\": \"$shots/invite-share-copied.png\"},
  $(wait_text shareSheetText 'Get 3 GB free on Tavo: sign up with my invite code TAVO42 at https://TAVO.CC/i/TAVO42' 10000),
  {\"settle\": true},
  {\"tree\": \"$work/share-sheet.json\"},
  {\"screenshot\": \"$shots/invite-share-sheet.png\"},
  {\"click\": \"shareSheetDone\"},
  {\"settle\": true},
  {\"click\": \"shareButton\"},
  $(wait_text shareSheetLink 'https://TAVO.CC/i/TAVO42' 10000),
  {\"sleep_ms\": 800}
]" || fail=1
# The share steps in Arabic on the phone and in English: the copy mark stands in the place the
# second step keeps for it right after the code in reading order, and nothing else is drawn
# there.
state "$work/share-ar" rewards 1 ', "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"'
for lang in ar en; do
  name=share-mark-$lang
  [ $lang = ar ] && name=share-ar || state "$work/$name" rewards 1
  drive $name rewards /share "[
    $(wait_text inviteCodeLineValue TAVO42),
    {\"scroll_to\": \"shareStepsMark\"},
    {\"settle\": true},
    {\"tree\": \"$work/$name.json\"},
    {\"screenshot\": \"$shots/invite-$name.png\"}
  ]" --layout mobile || fail=1
done
if [ "$fail" = 0 ]; then
  for name in share-ar share-mark-en; do
    check "$work/$name.json" '
rtl = "'"$name"'" == "share-ar"
png = "'"$shots/invite-$name.png"'"
assert tree["layoutDirection"] == ("rtl" if rtl else "ltr")
mark, steps = one("shareStepsMark")["rect"], one("shareSteps")["rect"]
assert mark[2] == 12 and steps[0] <= mark[0] and mark[0] + mark[2] <= steps[0] + steps[2], ("the mark is not in the steps", mark, steps)
# The mark is drawn (its picture) clear of the share button, on no other text; the text holds a
# blank picture in that place.
lit = lambda rect: max(max(p) for p in pixels(png, rect))
assert lit(mark) > 120, ("the copy mark is not drawn", mark)
# It stands beside the code: the code (drawn white) touches it on the side the code is read
# from (its left in English, its right in Arabic), the grey words after it on the other side.
left, right = [mark[0] - 10, mark[1], 6, mark[3]], [mark[0] + mark[2] + 4, mark[1], 6, mark[3]]
code, words = (right, left) if rtl else (left, right)
assert lit(code) > 200, ("the code is not beside the mark", mark, lit(code))
assert lit(words) < 200, ("the code lies past the mark", mark, lit(words))
button = one("shareButton")["rect"]
assert mark[1] + mark[3] <= button[1], ("the mark lies under the share button", mark, button)
for t in tree["shownTexts"]:
    ink = t.get("ink")
    if t["objectName"] != "shareSteps" and ink and not (ink[0] + ink[2] <= mark[0] or mark[0] + mark[2] <= ink[0] or ink[1] + ink[3] <= mark[1] or mark[1] + mark[3] <= ink[1]):
        raise AssertionError(("the mark lies on a text", t["text"], ink, mark))
assert "image://shareaccent/space" in text("shareSteps") and "copy.png" not in text("shareSteps")
' || fail=1
  done
  check "$work/share-records.json" '
assert text("shareSubtitle") == "Share your code. You both get rewarded when a friend joins.", text("shareSubtitle")
assert text("statEarnedValue") == "$12.50", text("statEarnedValue")
assert text("statInvitesUnit") == "friends", text("statInvitesUnit")
assert text("inviteLinkLineValue") == "https://TAVO.CC/i/TAVO42", text("inviteLinkLineValue")
assert shown("inviteRecord_1") and shown("inviteRecordNote")
# The steps as read: the rich text of the page without its markup and the head of the document.
import re
steps = text("shareSteps")
steps = re.sub(r"<[^>]*>", "", steps[steps.find("<body"):]) if "<body" in steps else steps
for part in ("1. Share your invite link", "TAVO42", "3. You get 5 GB when a friend signs up",
             "4. Your friend gets 3 GB on signing up", "5. You get 12.5% of your friend", "Points can be exchanged"):
    assert part in steps, (part, steps)
' || fail=1
  check "$work/share-sheet.json" '
assert shown("shareSheetQrImage"), "no QR code"
assert text("shareSheetLink") == "https://TAVO.CC/i/TAVO42", text("shareSheetLink")
' || fail=1
  # Two shares, one report: the first report was answered with code 0.
  [ "$(requests rewards /api/user/invite/action/share)" = 1 ] || { echo "FAIL: share reports: $(requests rewards /api/user/invite/action/share)"; fail=1; }
  [ "$(requests rewards /api/user/invite/info)" -ge 1 ] || { echo "FAIL: no inviteInfo request"; fail=1; }
  # The cached code and link are stored for the next start.
  python3 - "$work/share/preferences.json" <<'PY' || fail=1
import json, sys
p = json.load(open(sys.argv[1]))
assert p.get("tavoapp.com.tavo.cc/inviteCode") == "TAVO42", p.get("tavoapp.com.tavo.cc/inviteCode")
assert p.get("tavoapp.com.tavo.cc/inviteShortUrl") == "https://tavo.cc/i/TAVO42"
PY
fi

# ---- the share pop-up: shown (its event and a load), its button copies the link, shows "copied"
# for the pause and gives way to the share sheet; a second pop-up closed without a share reports
# its exit ----
state "$work/popup" rewards 1
TAVO_UI_SCENE=account/SharePopupScene.qml drive popup rewards /home "[
  $(wait_text sharePopupTitle 'Invite friends, earn rewards'),
  $(wait_text sharePopupLink 'https://TAVO.CC/i/TAVO42'),
  {\"settle\": true},
  {\"tree\": \"$work/popup.json\"},
  {\"screenshot\": \"$shots/invite-share-popup.png\"},
  {\"click\": \"sharePopupButton\"},
  $(wait_text sharePopupButtonText Copied 10000),
  {\"screenshot\": \"$shots/invite-share-popup-copied.png\"},
  $(wait_text shareSheetLink 'https://TAVO.CC/i/TAVO42' 10000),
  {\"settle\": true},
  {\"tree\": \"$work/popup-sheet.json\"},
  {\"screenshot\": \"$shots/invite-share-popup-sheet.png\"},
  {\"click\": \"shareSheetDone\"},
  {\"settle\": true},
  {\"click\": \"sharePopupOpen\"},
  $(wait_text sharePopupTitle 'Invite friends, earn rewards' 10000),
  {\"settle\": true},
  {\"key\": \"Escape\"},
  {\"sleep_ms\": 6000}
]" || fail=1
if [ "$fail" = 0 ]; then
  check "$work/popup.json" '
assert text("sharePopupButtonText") == "Share with friends", text("sharePopupButtonText")
assert text("sharePopupSubtitle") == "Share your code. You both get rewarded when a friend joins."
assert [o["text"] for o in objs if o["objectName"].startswith("sharePopupReward_")][:2] == [
    "You get 5 GB when a friend signs up", "Your friend gets 3 GB on signing up"]
' || fail=1
  check "$work/popup-sheet.json" '
assert not shown("sharePopupButton"), "the pop-up stayed over the share sheet"
assert text("shareSheetText").startswith("Get 3 GB free on Tavo"), text("shareSheetText")
' || fail=1
  # Its events reach the service: shown twice, one press, one exit; one share report.
  python3 - "$work/rewards-service.log" <<'PY' || fail=1
import json, sys
names = [json.loads(l)["body"].get("name") for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/analyse/event"]
pop = [n for n in names if n and n.startswith("share_pop")]
assert sorted(pop) == ["share_pop_click", "share_pop_exit", "share_pop_show", "share_pop_show"], names
PY
fi

# ---- the profile page and the invite-code sheet ----
deadline=$(( $(date +%s) + 30 * 3600 - 60 ))
state "$work/profile" rewards 1 ", \"tavoapp.com.tavo.cc/inviteDeadline\": $deadline, \"tavoapp.com.tavo.cc/invited\": false"
drive profile rewards /profile "[
  $(wait_text profileEmail me@example.com),
  $(wait_text profileInviteHours '30 hours left to enter an invite code'),
  {\"tree\": \"$work/profile.json\"},
  {\"screenshot\": \"$shots/invite-profile.png\"},
  {\"click\": \"profileInviteButton\"},
  {\"settle\": true},
  {\"screenshot\": \"$shots/invite-code-empty.png\"},
  {\"key\": \"ab12c\", \"object\": \"darkTextInput\"},
  $(wait_text inviteCodeStatus 'An invite code has 6 letters and digits' 10000),
  {\"screenshot\": \"$shots/invite-code-hint.png\"},
  {\"key\": \"https://tavo.cc/i/WRONG1?from=me\", \"object\": \"darkTextInput\"},
  $(wait_text darkTextInput WRONG1 10000),
  {\"screenshot\": \"$shots/invite-code-formatted.png\"},
  {\"click\": \"inviteCodeConfirm\"},
  $(wait_text confirmTitle 'Use invite code WRONG1?' 10000),
  {\"screenshot\": \"$shots/invite-code-confirm.png\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text inviteCodeStatus 'This invite code does not exist' 30000),
  {\"screenshot\": \"$shots/invite-code-rejected.png\"},
  {\"key\": \"https://tavo.cc/i/FRND01\", \"object\": \"darkTextInput\"},
  $(wait_text darkTextInput FRND01 10000),
  {\"click\": \"inviteCodeConfirm\"},
  $(wait_text confirmTitle 'Use invite code FRND01?' 10000),
  {\"click\": \"confirmAccept\"},
  {\"wait_count\": {\"object\": \"loadingOverlay\", \"count\": 0, \"timeout_ms\": 30000}}, {\"wait_count\": {\"object\": \"inviteCodeField\", \"count\": 0, \"timeout_ms\": 30000}}, {\"wait_count\": {\"object\": \"profileInviteHours\", \"count\": 0, \"timeout_ms\": 30000}}, {\"settle\": true},
  {\"tree\": \"$work/profile-after.json\"},
  {\"screenshot\": \"$shots/invite-profile-after.png\"},
  {\"click\": \"profileSignOut\"},
  $(wait_text confirmTitle 'Sign out of this device?' 10000),
  {\"settle\": true},
  {\"tree\": \"$work/profile-sign-out.json\"},
  {\"screenshot\": \"$shots/invite-profile-sign-out.png\"},
  {\"click\": \"confirmCancel\"}
]" || fail=1
if [ "$fail" = 0 ]; then
  check "$work/profile.json" '
assert shown("profileSignOut")
assert one("profileDeleteAccount")["label"] == "Delete my account", one("profileDeleteAccount")
assert one("profileDeleteAccount")["rect"][1] > one("profileSignOut")["rect"][1]
assert one("profileContent")["rect"][2] <= 640, one("profileContent")["rect"]
assert one("profileInviteCard")["rect"][1] > one("profileEmail")["rect"][1]
' || fail=1
  check "$work/profile-after.json" '
assert not shown("inviteCodeField"), "the sheet is still open"
assert not shown("profileInviteHours"), "the invitation row is still shown"
assert not shown("loadingOverlay")
' || fail=1
  # The sign-out question, an app dialog, shows its title, then its picture, loaded.
  check "$work/profile-sign-out.json" '
image = one("confirmSheetImage")
assert image["source"] == "qrc:/assets/images/profile/logout_logo.png" and image["imageStatus"] == 1, image
assert image["rect"][1] > one("confirmTitle")["rect"][1] and image["rect"][2:] == [80, 80], image
assert not shown("confirmSheetIcon")
# Top to bottom: the title, the picture, the confirm button, then cancel with its default text.
ys = [one(n)["rect"][1] for n in ("confirmTitle", "confirmSheetImage", "confirmAccept", "confirmCancel")]
assert ys == sorted(ys) and len(set(ys)) == 4, ys
assert one("confirmAccept")["label"] == "Yes", one("confirmAccept")
assert shown("confirmCancel") and one("confirmCancel")["label"] == "Cancel", one("confirmCancel")
pictures_loaded()
' || fail=1
  python3 - "$work/rewards-service.log" "$work/profile/preferences.json" <<'PY' || fail=1
import json, sys
subs = [json.loads(l)["body"] for l in open(sys.argv[1]) if json.loads(l)["path"] == "/api/user/invite/submit"]
assert subs == [{"code": "WRONG1"}, {"code": "FRND01"}], subs
p = json.load(open(sys.argv[2]))
assert p.get("tavoapp.com.tavo.cc/invited") is True, p.get("tavoapp.com.tavo.cc/invited")
assert p.get("tavoapp.com.tavo.cc/inviteDeadline") == 0, p.get("tavoapp.com.tavo.cc/inviteDeadline")
PY
fi

# ---- the code sheet open while the time to enter a code runs out ----
start_service closing '{"invite": {"codes": ["FRND01"]}, "user": {"email": "me@example.com", "user_id": 42, "invite_deadline_in_s": 12}, "routes": {"/api/analyse/event": {}}}'
state "$work/closing" closing 1 ", \"tavoapp.com.tavo.cc/inviteDeadline\": $(( $(date +%s) + 12 )), \"tavoapp.com.tavo.cc/invited\": false"
drive closing closing /profile "[
  $(wait_text profileEmail me@example.com),
  {\"click\": \"profileInviteButton\"},
  {\"settle\": true},
  {\"key\": \"FRND01\", \"object\": \"darkTextInput\"},
  $(wait_text inviteCodeStatus 'The time to enter an invite code has passed' 40000),
  {\"settle\": true},
  {\"tree\": \"$work/closing.json\"},
  {\"screenshot\": \"$shots/invite-code-window-closed.png\"},
  {\"click\": \"inviteCodeConfirm\"},
  {\"settle\": true},
  {\"tree\": \"$work/closing-after.json\"}
]" || fail=1
if [ "$fail" = 0 ]; then
  check "$work/closing-after.json" 'assert not shown("confirmTitle"), "a closed window still asks to confirm"' || fail=1
  [ "$(requests closing /api/user/invite/submit)" = 0 ] || { echo "FAIL: a code was submitted after the window closed"; fail=1; }
fi

# ---- the home invite card: the days left, dismissed with its undo bar, brought back, and the
# code sheet opened from it ----
state "$work/home" rewards 1 ", \"tavoapp.com.tavo.cc/inviteDeadline\": $deadline, \"tavoapp.com.tavo.cc/invited\": false"
drive home rewards /home "[
  $(wait_text homeInviteRemaining "Days left to enter a friend's code: 1"),
  {\"settle\": true},
  {\"screenshot\": \"$shots/invite-home-card.png\"},
  {\"click\": \"homeInviteDecline\"},
  $(wait_text homeInviteUndoText 'The invitation is hidden' 10000),
  {\"settle\": true},
  {\"tree\": \"$work/home-dismissed.json\"},
  {\"screenshot\": \"$shots/invite-home-card-dismissed.png\"},
  {\"click\": \"homeInviteUndo\"},
  $(wait_text homeInviteRemaining "Days left to enter a friend's code: 1" 10000),
  {\"settle\": true},
  {\"click\": \"homeInviteAccept\"},
  {\"settle\": true},
  {\"tree\": \"$work/home-sheet.json\"},
  {\"screenshot\": \"$shots/invite-home-card-sheet.png\"}
]" || fail=1
if [ "$fail" = 0 ]; then
  check "$work/home-dismissed.json" 'assert not shown("homeInviteRemaining"), "the card is still shown"
assert one("homeInviteUndo").get("fontWeight") == 700, one("homeInviteUndo").get("fontWeight")' || fail=1
  check "$work/home-sheet.json" 'assert shown("inviteCodeField"), "no code sheet"' || fail=1
  python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); v=p.get("tavoapp.com.tavo.cc/dismissedHomeInviteCardUserIdList"); assert not v, v' \
    "$work/home/preferences.json" || fail=1
fi

# ---- without rewards, phone layout; the profile page signed out ----
start_service plain '{"invite": {"info": {"reward_preview": {"inviter": [], "invitee": []}, "invite_member_count": 1, "record": []}}}'
state "$work/plain" plain 1
drive plain plain /share "[
  $(wait_text shareTitle 'Invite your friends'),
  $(wait_text statInvitesUnit friend),
  {\"settle\": true},
  {\"tree\": \"$work/plain.json\"},
  {\"screenshot\": \"$shots/invite-share-no-reward-mobile.png\"}
]" --layout mobile || fail=1
if [ "$fail" = 0 ]; then
  check "$work/plain.json" '
# The steps as read: the rich text of the page without its markup and the head of the document.
import re
steps = text("shareSteps")
steps = re.sub(r"<[^>]*>", "", steps[steps.find("<body"):]) if "<body" in steps else steps
assert "3." not in steps and "There are no invitation rewards" in steps, steps
assert text("shareSubtitle") == "Share Tavo with the people you care about."
' || fail=1
fi
state "$work/out" plain 0
drive out plain /profile "[
  $(wait_text profileEmail 'Not signed in'),
  {\"tree\": \"$work/out.json\"},
  {\"screenshot\": \"$shots/invite-profile-signed-out.png\"}
]" || fail=1
[ "$fail" = 0 ] && { check "$work/out.json" 'assert not shown("profileSignOut") and not shown("profileInviteHours")' || fail=1; }

# ---- the network settings page: the endpoints the host holds, read through the core's parser ----
state "$work/net" plain 1
# The same page in Arabic: the endpoint field's floating label on the reading side.
state "$work/net-ar" plain 1 ', "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"'
python3 - "$work/net/endpoints.msgpack" "$work/net-ar/endpoints.msgpack" <<'PY'
import os, sys
def text(s):
    b = s.encode()
    return bytes([0xa0 | len(b)]) + b
# [ "https://api.example.net", {"type": "vless", "ip": "203.0.113.7", "domain": "edge.example.net", "port": 443} ]
data = bytes([0x92]) + text("https://api.example.net") + bytes([0x84]) + text("type") + text("vless") + \
       text("ip") + text("203.0.113.7") + text("domain") + text("edge.example.net") + text("port") + bytes([0xcd, 0x01, 0xbb])
for path in sys.argv[1:]:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data)
    os.close(fd)
PY
drive net plain /network_setting "[
  $(wait_text endpointInfoAddress_1 'edge.example.net  ·  203.0.113.7  ·  443'),
  {\"tree\": \"$work/net.json\"},
  {\"screenshot\": \"$shots/network-setting.png\"}
]" || fail=1
drive net-ar plain /network_setting "[
  $(wait_text endpointInfoAddress_1 'edge.example.net  ·  203.0.113.7  ·  443'),
  {\"settle\": true},
  {\"tree\": \"$work/net-ar.json\"},
  {\"screenshot\": \"$shots/network-setting-ar.png\"}
]" || fail=1
# The floating label sits on the outline's top edge 10 in from the reading edge (the right in
# Arabic, the left in English), clear of the endpoints' text.
for lang in en ar; do
  [ "$fail" = 0 ] || break
  check "$work/$([ $lang = ar ] && echo net-ar || echo net).json" '
rtl = "'"$lang"'" == "ar"
assert tree["layoutDirection"] == ("rtl" if rtl else "ltr"), tree["layoutDirection"]
field, plate = one("vpnEndpointField")["rect"], one("vpnEndpointFieldLabelPlate")["rect"]
label, body = one("vpnEndpointFieldLabel")["ink"], one("vpnEndpointFieldText")["rect"]
gap = field[0] + field[2] - (plate[0] + plate[2]) if rtl else plate[0] - field[0]
assert abs(gap - 10) < 1, ("the label is not at the reading edge", plate, field)
assert plate[0] <= label[0] and label[0] + label[2] <= plate[0] + plate[2] + 1, ("the label leaves its plate", label, plate)
assert label[1] + label[3] / 2 <= body[1], ("the label lies over the endpoints", label, body)
' || fail=1
done
[ "$fail" = 0 ] && { check "$work/net.json" '
assert text("pageTopBarTitle") == "Settings", text("pageTopBarTitle")
assert [text("endpointInfoKind_0"), text("endpointInfoUrl_0")] == ["HTTPS", "https://api.example.net"]
assert text("endpointInfoKind_1") == "VLESS"
assert not shown("endpointInfo_2") and not shown("endpointInfoNone")
assert text("vpnEndpointFieldText") == "1. HTTPS\nURL: https://api.example.net\n\n2. VLESS\nDomain: edge.example.net\nIP: 203.0.113.7\nPort: 443", text("vpnEndpointFieldText")
assert text("vpnEndpointFieldLabel") == "VPN endpoints", text("vpnEndpointFieldLabel")
assert one("networkSettingContent")["rect"][2] <= 640
' || fail=1; }

# ---- TV: the settings list, the apps-and-services pane entered and walked by the remote, the
# top bar and back; the invite pane with the code, the QR code and the reward lines ----
state "$work/tv" rewards 1
drive tv rewards /setting "[
  {\"settle\": true},
  {\"key\": \"Down\"}, {\"key\": \"Down\"}, {\"settle\": true},
  {\"tree\": \"$work/tv-list.json\"},
  {\"screenshot\": \"$shots/invite-tv-apps-focused-row.png\"},
  {\"key\": \"Return\"}, {\"settle\": true},
  {\"tree\": \"$work/tv-pane.json\"},
  {\"screenshot\": \"$shots/invite-tv-apps-pane.png\"},
  {\"key\": \"Down\"}, {\"settle\": true}, {\"tree\": \"$work/tv-down.json\"},
  {\"key\": \"Up\"}, {\"key\": \"Up\"}, {\"settle\": true}, {\"tree\": \"$work/tv-top.json\"},
  {\"key\": \"Down\"}, {\"settle\": true}, {\"tree\": \"$work/tv-back-down.json\"}
]" --layout tv || fail=1
state "$work/tvinvite" rewards 1
drive tvinvite rewards /setting "[
  {\"settle\": true},
  {\"key\": \"Down\"}, {\"key\": \"Down\"}, {\"key\": \"Down\"}, {\"key\": \"Down\"},
  $(wait_text tvInviteCode TAVO42),
  {\"settle\": true},
  {\"tree\": \"$work/tv-invite.json\"},
  {\"screenshot\": \"$shots/invite-tv-invite-pane.png\"}
]" --layout tv || fail=1
if [ "$fail" = 0 ]; then
  focus='def focused(): return [o["objectName"] for o in objs if o.get("activeFocus") and o["objectName"].startswith("tv")]'
  check "$work/tv-list.json" "$focus
assert \"tvSettingsRow_appsServices\" in focused(), focused()
assert shown(\"tvAppsServicesPanel\")" || fail=1
  check "$work/tv-pane.json" "$focus
assert \"tvDiscoveryRow\" in focused(), focused()" || fail=1
  check "$work/tv-down.json" "$focus
assert \"tvBlockListRow\" in focused(), focused()" || fail=1
  check "$work/tv-top.json" "$focus
assert \"tvTab_settings\" in focused(), focused()" || fail=1
  check "$work/tv-back-down.json" "$focus
assert \"tvDiscoveryRow\" in focused(), focused()" || fail=1
  check "$work/tv-invite.json" '
assert shown("tvInviteQr")
lines = [o["text"] for o in objs if o["objectName"].startswith("tvInviteReward_")]
assert lines == ["You get 5 GB when a friend signs up", "Your friend gets 3 GB on signing up",
                 "You get 12.5% of your friend'"'"'s subscription in points"], lines
' || fail=1
fi

exit $fail
