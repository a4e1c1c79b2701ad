#!/usr/bin/env bash
# The app's one confirmation sheet and the region rows' details button, headless through
# tavo-host on the scripted fake core. Sign-out asks through the root's confirmation sheet: a
# centred dialog on the desktop (focus on "cancel"; Escape answers no and keeps the session), a
# bottom sheet in the phone layout; confirming there signs out. On TV the focus starts on the
# confirm button. The region rows show their
# latency dots (3 below 250 ms, 2 up to 400, 1 above, none without a result) in the
# "view_details" button, which opens the region's nodes (a centred dialog in the wide desktop
# window) for a signed-in user and sends a
# signed-out user to the sign-in page; the Auto row's node name follows its title in grey. The home's start
# reloads the invitation information for a signed-in user only. The settings' block list asks
# through the same sheet before it unblocks an application; its notices stand above the open
# sheet, undimmed by the sheet's barrier.
# Every wait is for what it checks. CONFIRM_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${CONFIRM_SHOTS:-$work}"
account() { # dir
  mkdir -m 700 "$1"
  printf '{"tavoapp.com.tavo.cc/token": "tok-1", "tavoapp.user.email": "me@example.com", "tavoapp.com.tavo.cc/userId": 42}' \
    > "$1/preferences.json"
}

# Desktop: the dialog form; a prompt asked meanwhile waits its turn; Escape declines the
# sign-out (the session stays), the prompt follows; asked again, the sign-out is confirmed.
account "$work/desk"
ROUTE=/setting drive desk account.json "[
  $(wait_text accountEmail me@example.com),
  {\"scroll_to\": \"signOutButton\"}, {\"click\": \"signOutButton\"},
  $(wait_text confirmTitle 'Sign out of this device?' 10000),
  {\"tree\": \"$work/d1.json\"}, {\"screenshot\": \"$shots/confirm-desktop.png\"},
  {\"host_call\": {\"method\": \"systemExtension.needsApproval\", \"args\": {\"settings\": \"login_items\", \"url\": \"https://example.invalid/settings\"}}},
  {\"tree\": \"$work/d1b.json\"},
  {\"key\": \"Escape\"},
  $(wait_text confirmTitle 'Approval needed'),
  {\"tree\": \"$work/d2.json\"}, {\"click\": \"confirmCancel\"},
  {\"scroll_to\": \"signOutButton\"}, {\"click\": \"signOutButton\"},
  $(wait_text confirmTitle 'Sign out of this device?' 10000),
  {\"click\": \"confirmAccept\"},
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"tree\": \"$work/d3.json\"}]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/d1.json" '
sheet, title = one("confirmSheet")["rect"], one("confirmTitle")
assert sheet[2] <= 440 and abs(sheet[0] + sheet[2] / 2 - 560) <= 1, sheet
assert sheet[1] > 0 and sheet[1] + sheet[3] < 720, sheet
assert one("confirmAccept")["label"] == "Sign out" and one("confirmCancel")["label"] == "Cancel"
assert one("confirmCancel")["activeFocus"] is True and one("confirmAccept")["activeFocus"] is False
assert text("accountEmail") == "me@example.com"' || fail=1
check "$work/d1b.json" 'assert text("confirmTitle") == "Sign out of this device?", "a second question took the sheet"' || fail=1
check "$work/d2.json" '
assert one("confirmAccept")["label"] == "Open settings"
assert text("accountEmail") == "me@example.com", "a declined sign-out signed out"' || fail=1
check "$work/d3.json" 'assert tree["location"] == "/login", tree["location"]' || fail=1

# Phone layout: the same confirmation as a bottom sheet along the window's bottom.
account "$work/phone"
LAYOUT=mobile ROUTE=/setting drive phone account.json "[
  $(wait_text accountEmail me@example.com),
  {\"scroll_to\": \"signOutButton\"}, {\"click\": \"signOutButton\"},
  $(wait_text confirmTitle 'Sign out of this device?' 10000),
  {\"tree\": \"$work/p1.json\"}, {\"screenshot\": \"$shots/confirm-phone.png\"},
  {\"click\": \"confirmCancel\"}, {\"tree\": \"$work/p2.json\"}]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/p1.json" '
sheet = one("confirmSheet")["rect"]
assert sheet[0] <= 1 and sheet[2] >= 388 and sheet[1] + sheet[3] >= 844 - 60, sheet' || fail=1
check "$work/p2.json" 'assert not shown("confirmSheet") and text("accountEmail") == "me@example.com"' || fail=1

# TV: the account pane asks "Sign out" with the question below it, the focus on the confirm
# button (the remote's select answers it).
account "$work/tv"
LAYOUT=tv ROUTE=/setting drive tv account.json "[
  $(wait_text accountEmail me@example.com),
  {\"click\": \"signOutButton\"},
  $(wait_text confirmTitle 'Sign out' 10000),
  {\"tree\": \"$work/v1.json\"}, {\"screenshot\": \"$shots/confirm-tv.png\"}]" || fail=1
check "$work/v1.json" '
assert text("confirmMessage") == "Sign out of this device?"
assert one("confirmAccept")["activeFocus"] is True and one("confirmCancel")["activeFocus"] is False' || fail=1

# Region rows: the latency dots in the details button; signed out, the button goes to sign-in.
signed_in "$work/dots"
drive dots regions.json "[
  $(wait_text regionFigure_jp '35 ms'), $(wait_text regionDots_jp 3),
  $(wait_text regionFigure_at '450 ms'), $(wait_text regionDots_at 1),
  $(wait_text regionFigure_fr 'Timeout' 90000), $(wait_text regionDots_fr 0),
  {\"tree\": \"$work/r1.json\"}, {\"screenshot\": \"$shots/region-details.png\"},
  {\"click\": \"regionDetails_at\"},
  $(wait_text nodeSheetTitle Austria),
  {\"tree\": \"$work/r2.json\"}, {\"screenshot\": \"$shots/region-details-nodes.png\"}]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/r1.json" '
for code in ("jp", "de", "at", "fr"):
    b, f = one("regionDetails_" + code)["rect"], one("regionFigure_" + code)["rect"]
    assert b[2] == 30 and b[3] == 30 and b[0] > f[0], (code, b, f)
assert text("regionDots_de") == "3"
assert not shown("regionDetails_intelligent"), "the automatic row has no details button"' || fail=1
# Signed in, "view_details" of a row that is not the current one opens that region's nodes.
check "$work/r2.json" '
assert shown("nodeSheet") and text("nodeSheetTitle") == "Austria"
# In the wide desktop window the node sheet is a centred dialog, not a sheet along the bottom.
sheet = one("nodeSheet")["rect"]
assert sheet[2] <= 440 and abs(sheet[0] + sheet[2] / 2 - 560) <= 1, sheet
assert sheet[1] > 0 and sheet[1] + sheet[3] < 720 - 8, sheet
assert shown("nodeRow_at-1") and not shown("nodeRow_jp-1")
assert tree["location"] == "/home", tree["location"]' || fail=1

# Mode rows: the name up to its first "・" is the title, the rest follows in grey. Connected
# on the automatic choice, the Auto row carries the node's display name after the dot.
python3 - "$scripts/regions.json" "$work/connected.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
snap = d["slots"]["vpn_init"]["snapshot"]
snap["view"]["globalName"] = "x\u30FBTokyo 3"
snap["connect"] = {"status": 2, "connected_at": "now"}
json.dump(d, open(sys.argv[2], "w"))
PY
signed_in "$work/mode"
scripts="$work" drive mode connected.json "[
  $(wait_text regionTitleRest_intelligent '\u30FBTokyo 3'), {\"settle\": true},
  {\"tree\": \"$work/m1.json\"}, {\"screenshot\": \"$shots/region-mode-rows.png\"}]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/m1.json" '
assert text("regionTitle_intelligent") == "Fastest location", text("regionTitle_intelligent")
t, r = one("regionTitle_intelligent")["rect"], one("regionTitleRest_intelligent")["rect"]
assert abs(r[0] - (t[0] + t[2])) <= 1 and abs(r[1] - t[1]) <= 1, (t, r)
assert text("regionTitle_jp") == "Japan" and not shown("regionTitleRest_jp"), "a region row has no grey rest"' || fail=1

mkdir -m 700 "$work/out"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/out/preferences.json"
drive out regions.json "[
  $(wait_text regionTitle_jp Japan),
  {\"click\": \"regionDetails_jp\"},
  $(wait_text pageTitle 'Welcome to Tavo'),
  {\"tree\": \"$work/o1.json\"}]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/o1.json" 'assert tree["location"] == "/login", tree["location"]' || fail=1

# The settings' block list: unblocking asks through the same confirmation sheet first. The core
# refuses Maps (its message is shown, the row stays) and takes Mail (the row goes, a notice says
# so).
account "$work/block"
ROUTE=/setting drive block settings.json "[
  $(wait_text accountEmail me@example.com),
  {\"scroll_to\": \"blockListRow\"}, {\"click\": \"blockListRow\"},
  {\"wait_text\": {\"object\": \"unblock_Maps\", \"property\": \"label\", \"text\": \"Unblock\", \"timeout_ms\": 10000}},
  {\"settle\": true},
  {\"tree\": \"$work/b1.json\"}, {\"screenshot\": \"$shots/block-list.png\"},
  {\"click\": \"unblock_Maps\"},
  $(wait_text confirmTitle 'Unblock Maps?' 10000),
  {\"tree\": \"$work/b2.json\"}, {\"screenshot\": \"$shots/block-list-confirm.png\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Maps cannot be unblocked here' 10000),
  {\"settle\": true},
  {\"tree\": \"$work/b3.json\"}, {\"screenshot\": \"$shots/block-list-toast.png\"},
  {\"click\": \"unblock_Mail\"},
  $(wait_text confirmTitle 'Unblock Mail?' 10000), {\"click\": \"confirmCancel\"},
  {\"wait_count\": {\"object\": \"confirmSheet\", \"count\": 0, \"timeout_ms\": 30000}},
  {\"tree\": \"$work/b4.json\"},
  {\"click\": \"unblock_Mail\"},
  $(wait_text confirmTitle 'Unblock Mail?' 10000), {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Mail is no longer blocked at this location.' 10000),
  {\"wait_count\": {\"object\": \"blockedApp_Mail\", \"count\": 0, \"timeout_ms\": 30000}},
  {\"tree\": \"$work/b5.json\"}, {\"screenshot\": \"$shots/block-list-unblocked.png\"}]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/b1.json" '
assert shown("blockListSheet") and shown("blockedApp_Mail") and shown("blockedApp_Maps")
assert not shown("confirmSheet")' || fail=1
check "$work/b2.json" '
assert one("confirmAccept")["label"] == "Unblock", one("confirmAccept")["label"]
assert text("confirmMessage") == "Maps can be routed to this location again.", text("confirmMessage")' || fail=1
check "$work/b3.json" 'assert shown("blockedApp_Maps") and shown("blockedApp_Mail")
# The toast stands above the open sheet and its barrier: its white text is drawn undimmed.
assert shown("blockListSheet")
level = brightest("'"$shots/block-list-toast.png"'", one("noticeMessage")["rect"])
assert level >= 200, f"the toast is dimmed by the sheet barrier (brightest {level})"' || fail=1
check "$work/b4.json" 'assert shown("blockedApp_Mail") and not shown("confirmSheet")' || fail=1
check "$work/b5.json" 'assert shown("blockedApp_Maps") and not shown("blockedApp_Mail") and shown("blockListSheet")' || fail=1
python3 - "$work/block-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
asked = [c["app"] for c in calls if c.get("call") == "unblock_app"]
assert asked == ["Maps", "Mail"], asked
assert sum(1 for c in calls if c.get("call") == "block_list") == 1
PY

invite_info() { # journal -> requests of the invitation information
  python3 -c 'import json, sys; print(sum(1 for l in open(sys.argv[1]) if l.strip() and json.loads(l).get("path") == "/api/user/invite/info"))' "$1"
}
[ "$(invite_info "$work/dots-journal.jsonl")" -ge 1 ] || { echo "FAIL: the signed-in home did not reload the invitation information"; fail=1; }
[ "$(invite_info "$work/out-journal.jsonl")" -eq 0 ] || { echo "FAIL: the signed-out home asked for invitation information"; fail=1; }

exit $fail
