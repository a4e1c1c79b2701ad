#!/usr/bin/env bash
# The settings pages headless through tavo-host on the scripted fake core and the stand-in
# tunnel (whose SOCKS5, mesh and network-lock answers the environment scripts): the settings
# list signed out and signed in, the debug tools unlocked on the about page, the SOCKS5 and
# mesh cards with what the host reports, the network lock, the language page, about, help,
# acknowledgements, the unavailable-region page with its retry, an unknown location, the TV
# legal document, the version line of about (the build's version and build number, also when the
# start went past the splash), and the data-collection marker in the header: none at start, none after an
# "on" link (a link never switches collection on), the marker after an "off" link, flipped by
# each press.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_SETTINGS_SHOTS:-$work}"
code="Hd7Kq2Lm9Xp4Rt6Vw3"
export TAVO_DEBUG_CODE_SHA256=$(printf '%s' "$code" | sha256sum | cut -d' ' -f1)

# The assertions get version_ok(text): the about page's version line is "Version <version>
# (<build>)" of this build (given by CTest), or of that form when run by hand.
export TAVO_EXPECTED_VERSION="${TAVO_EXPECTED_VERSION:-}" TAVO_EXPECTED_BUILD="${TAVO_EXPECTED_BUILD:-}"
version_ok='
import os, re
def version_ok(text):
    v, b = os.environ["TAVO_EXPECTED_VERSION"], os.environ["TAVO_EXPECTED_BUILD"]
    if v and b: return text == f"Version {v} ({b})"
    return re.fullmatch(r"Version \d+(\.\d+)+ \(\d+\)", text) is not None'
trees() { { printf '%s\n' "$version_ok"; cat; } | python3 - "$work" || fail=1; }
wait_home='{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true}'
connect='{"click": "connectButton"}, {"wait_text": {"object": "connectLabel", "text": "Disconnect", "timeout_ms": 60000}}'
unlock='{"link": "/about"}, {"settle": true}, {"click": "aboutLogo"}, {"click": "aboutLogo"}, {"click": "aboutLogo"}, {"settle": true}'
unlock_code="{\"key\": \"$code\", \"object\": \"darkTextInput\"}, {\"click\": \"debugCodeConfirm\"}, {\"settle\": true}"

# Signed out: the rows without the account block; the lock asks for a sign-in first.
out="$work/out"; mkdir -m 700 "$out"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$out/preferences.json"
HOST_ARGS="--host-calls $work/out-calls.jsonl" ROUTE=/setting drive out settings.json "[{\"wait_text\": {\"object\": \"liveTrafficRow\", \"property\": \"checked\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/signed-out.json\"},
  {\"screenshot\": \"$shots/settings-signed-out.png\"}, {\"click\": \"networkLockCardSwitch\"}, {\"settle\": true},
  {\"tree\": \"$work/lock-signed-out.json\"}, {\"link\": \"/about\"}, {\"settle\": true},
  {\"tree\": \"$work/about-signed-out.json\"}, {\"screenshot\": \"$shots/settings-about-signed-out.png\"}]" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def load(n): return json.load(open(f"{work}/{n}.json"))
t = load("signed-out")
names = [o["objectName"] for o in t["objects"]]
for gone in ("socks5Card", "meshCard", "advancedBlock", "accountHeader"):
    assert gone not in names, gone
order = [n for n in ("languageRow", "sectionHeader_vpn", "networkLockCard", "sectionHeader_apps", "blockListRow",
                     "sectionHeader_home", "liveTrafficRow") if n in names]
ys = {o["objectName"]: o["rect"][1] for o in t["objects"] if "rect" in o}
assert order == sorted(order, key=lambda n: ys[n]) and len(order) == 7, order
texts = {o["objectName"]: o.get("text") for o in t["objects"]}
assert texts["sectionHeader_vpn"] == "VPN", texts["sectionHeader_vpn"]
live = [o for o in t["objects"] if o["objectName"] == "liveTrafficRow"][0]
assert live["checked"] is True, live
assert load("lock-signed-out")["location"] == "/login", load("lock-signed-out")["location"]
# The pushed settings page has its back control.
back = [o for o in t["objects"] if o["objectName"] == "backButton"]
assert back and back[0]["enabled"] is True, back
# Started past the splash: App's start-up asked the host once, and the about page shows the
# build's version without asking again.
about = {o["objectName"]: o for o in load("about-signed-out")["objects"]}
assert version_ok(about["aboutVersion"]["text"]), about["aboutVersion"]
PY
asked_once() {
  python3 - "$1" <<'PY' || { echo "FAIL: package information asked other than once ($1)"; fail=1; }
import json, sys
calls = [json.loads(l).get("method") for l in open(sys.argv[1]) if l.strip()]
for m in ("getClientVersion", "getClientBuildNumber"):
    assert calls.count(m) == 1, (m, calls.count(m))
PY
}
asked_once "$work/out-calls.jsonl"

# Signed in and connected; the debug tools unlocked (a wrong code first); SOCKS5 and mesh on,
# then the network lock.
signed_in "$work/in" tok-settings
HOST_ARGS="--host-calls $work/in-calls.jsonl" ROUTE=/splash drive in settings.json "[$wait_home, $connect, $unlock,
  {\"key\": \"wrong\", \"object\": \"darkTextInput\"}, {\"click\": \"debugCodeConfirm\"}, {\"settle\": true},
  {\"link\": \"/setting\"}, {\"settle\": true}, {\"tree\": \"$work/locked.json\"},
  $unlock, {\"screenshot\": \"$shots/settings-code-prompt.png\"}, $unlock_code, {\"tree\": \"$work/about.json\"},
  {\"screenshot\": \"$shots/settings-about.png\"},
  {\"link\": \"/setting\"}, {\"settle\": true}, {\"tree\": \"$work/debug.json\"},
  {\"click\": \"socks5CardSwitch\"}, {\"settle\": true}, {\"click\": \"meshCardSwitch\"}, {\"settle\": true},
  {\"click\": \"networkLockCardSwitch\"}, {\"wait_text\": {\"object\": \"networkLockCard\", \"property\": \"checked\", \"text\": \"true\", \"timeout_ms\": 30000}}, $(wait_text meshAddressText 10.7.0.1 30000), {\"settle\": true},
  {\"tree\": \"$work/on.json\"}, {\"screenshot\": \"$shots/settings-socks5-mesh-on.png\"}]" TAVO_STANDIN_SOCKS5=v4 || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def objs(n): return {o["objectName"]: o for o in json.load(open(f"{work}/{n}.json"))["objects"]}
locked = objs("locked")
assert "socks5Card" not in locked and "meshCard" not in locked, "a wrong code unlocked the debug tools"
about = objs("about")
assert about["aboutProduct"]["text"] == "Tavo"
assert version_ok(about["aboutVersion"]["text"]), about["aboutVersion"]
assert about["aboutUpdateState"]["text"] == "A new version is available.", about["aboutUpdateState"]
assert "aboutUpdateLink" in about
debug = objs("debug")
for shown in ("socks5Card", "meshCard", "advancedBlock", "accountHeader"):
    assert shown in debug, shown
assert "socks5Box" not in debug and "meshBox" not in debug
on = objs("on")
assert on["socks5Card"]["checked"] is True and on["meshCard"]["checked"] is True
assert on["socks5Tip"]["text"].startswith("Set one of these"), on["socks5Tip"]
assert "socks5Error" not in on and "socks5Pending" not in on
addresses = [o["text"] for n, o in on.items() if n.startswith("socks5Address_") and n.endswith("Text")]
# This machine's usable local addresses, or the note that it has none.
assert all(a.startswith("socks5h://") and a.endswith(":10800") for a in addresses), addresses
assert addresses or "socks5NoAddress" in on, addresses
assert "socks5Unavailable" not in on or any(n.startswith("socks5Unusable_") for n in on)
assert on["meshMyAddress"]["text"] == "My mesh address"
assert on["meshAddressText"]["text"] == "10.7.0.1", on["meshAddressText"]
assert "meshAddressCopy" in on
assert on["networkLockCard"]["checked"] is True and "networkLockTip" in on
PY
asked_once "$work/in-calls.jsonl"

# Connected with a proxy the host runs on IPv6 only: the list holds this machine's IPv4
# addresses when it has any, and those are unusable (struck through, no copy button, under
# "socks5_proxy_unavailable" and without the "available" heading); IPv6 ones would be usable.
signed_in "$work/v6" tok-settings
drive v6 settings.json "[$wait_home, $connect, $unlock, $unlock_code, {\"link\": \"/setting\"}, {\"settle\": true},
  {\"click\": \"socks5CardSwitch\"}, {\"wait_count\": {\"object\": \"socks5Pending\", \"count\": 0, \"timeout_ms\": 30000}}, {\"settle\": true},
  {\"tree\": \"$work/v6.json\"}, {\"screenshot\": \"$shots/settings-socks5-v6-only.png\"}]" TAVO_STANDIN_SOCKS5=v6 || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
o = {x["objectName"]: x for x in json.load(open(f"{work}/v6.json"))["objects"]}
usable = [x["text"] for n, x in o.items() if n.startswith("socks5Address_") and n.endswith("Text")]
unusable = [x["text"] for n, x in o.items() if n.startswith("socks5Unusable_") and n.endswith("Text")]
assert "socks5Error" not in o and "socks5Pending" not in o
if "socks5NoAddress" in o:
    assert not usable and not unusable, (usable, unusable)
elif unusable:
    assert not usable and "socks5Available" not in o and "socks5Unavailable" in o, sorted(o)
    assert all(a.startswith("socks5h://") and "[" not in a for a in unusable), unusable
    assert not any(n.startswith("socks5Unusable_") and n.endswith("Copy") for n in o)
else:
    assert usable and all(a.startswith("socks5h://[") and a.endswith("]:10800") for a in usable), usable
PY

# Signed in, not connected: SOCKS5 accepted as pending, mesh pending; a host that refuses the
# lock leaves its switch at what the host reports (off).
signed_in "$work/idle" tok-settings
drive idle settings.json "[$wait_home, $unlock, $unlock_code, {\"link\": \"/setting\"}, {\"settle\": true},
  {\"click\": \"socks5CardSwitch\"}, {\"settle\": true}, {\"click\": \"meshCardSwitch\"}, {\"settle\": true},
  {\"click\": \"networkLockCardSwitch\"}, $(wait_text meshPending 'The mesh starts when the VPN is connected.' 30000), {\"settle\": true},
  {\"tree\": \"$work/idle.json\"}, {\"screenshot\": \"$shots/settings-pending.png\"}]" TAVO_STANDIN_LOCK=refuse || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
o = {x["objectName"]: x for x in json.load(open(f"{work}/idle.json"))["objects"]}
assert o["socks5Pending"]["text"] == "The proxy starts when the VPN is connected.", o.get("socks5Pending")
assert "socks5Error" not in o
assert o["meshPending"]["text"] == "The mesh starts when the VPN is connected."
assert o["networkLockCard"]["checked"] is False and "networkLockTip" not in o
PY

# Connected, the proxy refused and the mesh still registering.
signed_in "$work/bad" tok-settings
drive bad settings.json "[$wait_home, $connect, $unlock, $unlock_code, {\"link\": \"/setting\"}, {\"settle\": true},
  {\"click\": \"socks5CardSwitch\"}, $(wait_text socks5Error 'The SOCKS5 proxy could not be started.' 30000), {\"settle\": true}, {\"tree\": \"$work/toast.json\"}, {\"settle\": true},
  {\"click\": \"meshCardSwitch\"}, $(wait_text meshConnecting 'Joining the mesh…' 30000), {\"settle\": true},
  {\"tree\": \"$work/bad.json\"}, {\"screenshot\": \"$shots/settings-failed-registering.png\"}]" \
  TAVO_STANDIN_SOCKS5=failure TAVO_STANDIN_MESH=1,0 || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
o = {x["objectName"]: x for x in json.load(open(f"{work}/bad.json"))["objects"]}
assert o["socks5Card"]["checked"] is True, "the refused switch must stay on"
assert o["socks5Error"]["text"] == "The SOCKS5 proxy could not be started."
assert o["meshConnecting"]["text"] == "Joining the mesh…"
assert "meshAddressText" not in o
t = [x.get("text") for x in json.load(open(f"{work}/toast.json"))["objects"] if x["objectName"] == "noticeMessage"]
assert "The SOCKS5 proxy could not be started." in t, t
PY

# Language, help, acknowledgements and an unknown location.
lang="$work/lang"; mkdir -m 700 "$lang"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$lang/preferences.json"
ROUTE=/language_select drive lang settings.json "[{\"settle\": true}, {\"tree\": \"$work/lang.json\"},
  {\"screenshot\": \"$shots/settings-language.png\"}, {\"click\": \"languageChoice_en\"}, {\"settle\": true},
  {\"tree\": \"$work/lang-zh.json\"},
  {\"link\": \"/help\"}, {\"settle\": true}, {\"click\": \"faqQuestion_0\"}, {\"click\": \"faqQuestion_2\"}, {\"click\": \"faqQuestion_0\"},
  {\"settle\": true}, {\"tree\": \"$work/help.json\"},
  {\"link\": \"/acknowledgement\"}, {\"settle\": true}, {\"tree\": \"$work/acks.json\"},
  {\"screenshot\": \"$shots/settings-acknowledgements.png\"},
  {\"click\": \"acknowledgement_asio\"}, {\"wait_text\": {\"object\": \"licencePackage\", \"text\": \"asio\", \"timeout_ms\": 30000}},
  {\"wait_text\": {\"object\": \"licenceText\", \"matches\": \"[\\\\s\\\\S]*Terms of service[\\\\s\\\\S]*\", \"timeout_ms\": 30000}}, {\"tree\": \"$work/ack-asio.json\"},
  {\"link\": \"/acknowledgement/openssl\"}, {\"wait_text\": {\"object\": \"licencePackage\", \"text\": \"openssl\", \"timeout_ms\": 30000}},
  {\"wait_text\": {\"object\": \"licenceText\", \"matches\": \"[\\\\s\\\\S]*Terms of service[\\\\s\\\\S]*\", \"timeout_ms\": 30000}}, {\"settle\": true}, {\"tree\": \"$work/ack.json\"},
  {\"screenshot\": \"$shots/settings-licence.png\"},
  {\"link\": \"/no_such_page\"}, {\"settle\": true}, {\"tree\": \"$work/nowhere.json\"}]" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def load(n): return json.load(open(f"{work}/{n}.json"))
def rows(n): return [o for o in load(n)["objects"] if o["objectName"].startswith("languageChoice_")]
first = rows("lang")
assert first[0]["objectName"] == "languageChoice_system" and first[0]["checked"] is True, first[0]
assert sum(1 for o in first if o["checked"]) == 1
chosen = {o["objectName"]: o["checked"] for o in rows("lang-zh")}
assert chosen.get("languageChoice_en") is True and chosen["languageChoice_system"] is False, chosen
assert load("lang-zh")["localeTag"] == "en", load("lang-zh")["localeTag"]
help = {o["objectName"]: o for o in load("help")["objects"]}
assert "faqAnswer_2" in help and "faqAnswer_0" not in help and "faqAnswer_1" not in help
assert len([n for n in help if n.startswith("faqQuestion_")]) == 11
# The tiles' expand icons, open and closed, and the header's back image, each loaded.
img = lambda o: (o["source"].removeprefix("qrc:/assets/images/"), o["imageStatus"])
assert img(help["faqExpandIcon_2"]) == ("help/expand-on.png", 1), help["faqExpandIcon_2"]
assert img(help["faqExpandIcon_0"]) == ("help/expand-off.png", 1), help["faqExpandIcon_0"]
assert img(help["backButtonImage"]) == ("home/back.png", 1), help["backButtonImage"]
assert all(p["status"] == 1 for p in load("help")["images"]), load("help")["images"]
acks = [o["objectName"] for o in load("acks")["objects"] if o["objectName"].startswith("acknowledgement_")]
assert "acknowledgement_openssl" in acks and "acknowledgement_qt" in acks, acks
# A row opens its licence over the list; a link from that licence to another shows the other
# (the page stays loaded and reads the new name).
asio = load("ack-asio")
assert asio["location"] == "/acknowledgement/asio", asio["location"]
assert {o["objectName"]: o for o in asio["objects"]}["licencePackage"]["text"] == "asio"
ack = {o["objectName"]: o for o in load("ack")["objects"]}
assert load("ack")["location"] == "/acknowledgement/openssl", load("ack")["location"]
assert ack["licencePackage"]["text"] == "openssl"
assert img(ack["licenceLinkIcon"]) == ("global/link.png", 1), ack["licenceLinkIcon"]
assert ack["licenceLinkIcon"]["rect"][2:] == [12, 12] and ack["licenceLinkIcon"]["rect"][0] < ack["licenceLink"]["rect"][0]
assert "Terms of service" in ack["licenceText"]["text"] and "tracker" in ack["licenceText"]["text"]
assert "<b>" not in ack["licenceText"]["text"] and "example.com/t.png" not in ack["licenceText"]["text"]
nowhere = load("nowhere")
assert nowhere["page"] == "RouterErrorView"
PY

# The unavailable-region page: a retry while the region is still unserved stays; once served
# it goes home.
for served in unserved served; do
  u="$work/u-$served"; mkdir -m 700 "$u"
  printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true, "tavoapp.com.tavo.cc/isForbidRegion": true}' > "$u/preferences.json"
  # Served, the retry leads home; unserved, the page must still stand a while later.
  script=settings_unserved.json after='{"sleep_ms": 1500}'
  [ "$served" = served ] && script=settings.json after=$(wait_text connectLabel Connect 30000)
  ROUTE=/unavailable_country drive "u-$served" "$script" "[{\"settle\": true}, {\"tree\": \"$work/u1-$served.json\"},
    {\"screenshot\": \"$shots/settings-unavailable-country.png\"}, {\"click\": \"retryButton\"}, $after,
    {\"tree\": \"$work/u2-$served.json\"}]" || fail=1
done
trees <<'PY'
import json, sys
work = sys.argv[1]
def load(n): return json.load(open(f"{work}/{n}.json"))
before = load("u1-unserved")
assert before["location"] == "/unavailable_country", before["location"]
assert any(o["objectName"] == "retryButton" for o in before["objects"])
assert load("u2-unserved")["location"] == "/unavailable_country"
assert load("u2-served")["location"] == "/home", load("u2-served")["location"]
PY
grep -c '"getAppConfig"' "$work/u-unserved-journal.jsonl" >/dev/null || { echo "FAIL: the retry fetched no configuration"; fail=1; }

# TV settings: the list signed in without the debug tools, then down to the about panel.
signed_in "$work/tvset" tok-settings
down='{"key": "Down"}, {"settle": true}'
LAYOUT=tv ROUTE=/setting drive tvset settings.json "[{\"settle\": true}, {\"tree\": \"$work/tvset1.json\"},
  {\"screenshot\": \"$shots/settings-tv-list.png\"}, $down, $down, $down, $down, $down, $down, {\"settle\": true},
  {\"tree\": \"$work/tvset2.json\"}, {\"screenshot\": \"$shots/settings-tv-about.png\"}]" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def load(n): return json.load(open(f"{work}/{n}.json"))
t = load("tvset1")
assert t["page"] == "TvSettingsPage", t["page"]
rows = sorted((o for o in t["objects"] if o["objectName"].startswith("tvSettingsRow_")), key=lambda o: o["rect"][1])
assert [o["objectName"][14:] for o in rows] == ["account", "homeDisplay", "appsServices", "language", "invite", "help", "about"], rows
# Signed in through a session without an e-mail: the account row offers no sign-in.
title = [o for o in t["objects"] if o["objectName"] == "tvAccountTitle"][0]
assert title["text"] == "", title
o = {x["objectName"]: x for x in load("tvset2")["objects"]}
assert "tvAboutPanel" in o, sorted(o)
assert version_ok(o["tvAboutVersion"]["text"]), o["tvAboutVersion"]
assert o["tvAboutUpdate"]["text"] in ("You are up to date.", "A new version is available."), o["tvAboutUpdate"]
assert o["tvSettingsRow_about"]["activeFocus"] is True
PY
# The focused account row keeps its dark fill under the white border (no white card).
check "$work/tvset1.json" "
row = one('tvSettingsRow_account')
assert row['activeFocus'] is True, row
x, y, w, h = row['rect']
inside = pixels('$shots/settings-tv-list.png', [x + w * 0.6, y + h * 0.3, w * 0.3, h * 0.4])
assert max(max(p) for p in inside) < 100, max(max(p) for p in inside)
" || fail=1

# The block list answered with an expired session (20001): the sheet closes and App goes to the
# sign-in page.
python3 - "$scripts/settings.json" "$work/expired.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["slots"]["block_list"]["posts"][0].update({"outcome": 6, "code": 20001, "items": []})
json.dump(d, open(sys.argv[2], "w"))
PY
signed_in "$work/expired" tok-settings
ROUTE=/setting drive expired settings.json "[
  {\"wait_count\": {\"object\": \"blockListRow\", \"count\": 1, \"timeout_ms\": 30000}},
  {\"click\": \"blockListRow\"},
  $(wait_text pageTitle 'Welcome to Tavo' 30000),
  {\"wait_count\": {\"object\": \"blockListSheet\", \"count\": 0, \"timeout_ms\": 10000}},
  {\"tree\": \"$work/expired.json-tree\"}]" TAVO_FAKE_CORE_SCRIPT="$work/expired.json" || fail=1
check "$work/expired.json-tree" 'assert tree["location"] == "/login", tree["location"]' || fail=1

# TV invite pane whose invitation does not load: the retry pill takes the focus when the pane is
# entered, and OK on it asks again.
signed_in "$work/tvinv" tok-settings
LAYOUT=tv ROUTE=/setting drive tvinv settings.json "[{\"sleep_ms\": 1500}, $down, $down, $down, $down,
  {\"wait_count\": {\"object\": \"tvInviteRetry\", \"count\": 1, \"timeout_ms\": 30000}},
  {\"key\": \"Return\"}, {\"tree\": \"$work/tvinv1.json\"}, {\"screenshot\": \"$shots/settings-tv-invite-retry.png\"},
  {\"key\": \"Return\"}]" || fail=1
check "$work/tvinv1.json" '
o = one("tvInviteRetry")
assert o.get("activeFocus") is True, o
' || fail=1
python3 - "$work/tvinv-journal.jsonl" <<'PY' || fail=1
import json, sys
asks = [j for j in map(json.loads, open(sys.argv[1])) if j.get("name") == "inviteInfo"]
assert len(asks) == 2, len(asks)
PY

# TV: the terms as Markdown, scrolled with the arrow keys, then a link to the privacy policy on the
# same page (it reads the other document and shows it from the top); a 404 shows the error with
# retry focused.
tv="$work/tv"; mkdir -m 700 "$tv"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$tv/preferences.json"
LAYOUT=tv ROUTE=/protocol/terms_of_service drive tv settings.json "[{\"wait_text\": {\"object\": \"tvLegalText\", \"matches\": \"[\\\\s\\\\S]*Section 12[\\\\s\\\\S]*\", \"timeout_ms\": 30000}}, {\"settle\": true}, {\"tree\": \"$work/tv1.json\"},
  {\"key\": \"Down\"}, {\"key\": \"Down\"}, {\"settle\": true}, {\"tree\": \"$work/tv2.json\"},
  {\"screenshot\": \"$shots/settings-tv-terms.png\"},
  {\"link\": \"/protocol/privacy_term\"}, {\"wait_text\": {\"object\": \"tvLegalTitle\", \"text\": \"Privacy policy\", \"timeout_ms\": 30000}},
  {\"wait_text\": {\"object\": \"tvLegalText\", \"matches\": \"[\\\\s\\\\S]*Section 12[\\\\s\\\\S]*\", \"timeout_ms\": 30000}}, {\"settle\": true},
  {\"tree\": \"$work/tv3.json\"}, {\"screenshot\": \"$shots/settings-tv-privacy.png\"}]" || fail=1
signed_in "$work/tv404" tok-settings
LAYOUT=tv ROUTE=/protocol/privacy_term drive tv404 settings_unserved.json "[{\"wait_text\": {\"object\": \"tvLegalError\", \"text\": \"The document could not be loaded.\", \"timeout_ms\": 30000}}, {\"settle\": true}, {\"tree\": \"$work/tv404.json\"},
  {\"screenshot\": \"$shots/settings-tv-terms-error.png\"}]" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def objs(n): return {o["objectName"]: o for o in json.load(open(f"{work}/{n}.json"))["objects"]}
a, b = objs("tv1"), objs("tv2")
assert a["tvLegalTitle"]["text"] == "Terms of service"
assert "Section 12" in a["tvLegalText"]["text"] and "<b>" not in a["tvLegalText"]["text"]
assert b["tvLegalText"]["rect"][1] < a["tvLegalText"]["rect"][1], (a["tvLegalText"]["rect"], b["tvLegalText"]["rect"])
# A link from one document to another (the page stays loaded) shows the other one from its top.
c = objs("tv3")
assert c["tvLegalTitle"]["text"] == "Privacy policy", c["tvLegalTitle"]["text"]
assert c["tvLegalText"]["rect"][1] == a["tvLegalText"]["rect"][1], (a["tvLegalText"]["rect"], c["tvLegalText"]["rect"])
reads = [j["path"] for j in map(json.loads, open(f"{work}/tv-journal.jsonl")) if j.get("name") == "Download"]
assert reads == ["/legal/terms.md", "/legal/privacy.md"], reads
e = objs("tv404")
assert e["tvLegalError"]["text"] == "The document could not be loaded."
assert e["tvLegalRetry"]["activeFocus"] is True, e["tvLegalRetry"]
PY
# The data-collection marker.
dc="$work/dc"; mkdir -m 700 "$dc"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$dc/preferences.json"
ROUTE=/setting drive dc settings.json "[{\"settle\": true}, {\"tree\": \"$work/dc0.json\"},
  {\"link\": \"tavo://tavo.ios/data_c011ecti0n_0n\"}, {\"settle\": true}, {\"tree\": \"$work/dc1.json\"},
  {\"link\": \"tavo://tavo.ios/data_c011ecti0n_0ff\"},
  {\"wait_text\": {\"object\": \"dataCollectionMarker\", \"property\": \"label\", \"text\": \"data_c011ecti0n_0ff\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/dc2.json\"}, {\"screenshot\": \"$shots/settings-data-collection-marker.png\"},
  {\"click\": \"dataCollectionMarker\"},
  {\"wait_text\": {\"object\": \"dataCollectionMarker\", \"property\": \"label\", \"text\": \"data_c011ecti0n_0n\", \"timeout_ms\": 20000}},
  {\"click\": \"dataCollectionMarker\"},
  {\"wait_text\": {\"object\": \"dataCollectionMarker\", \"property\": \"label\", \"text\": \"data_c011ecti0n_0ff\", \"timeout_ms\": 20000}}
]" || fail=1
check "$work/dc0.json" 'assert not shown("dataCollectionMarker"), "a marker without a link"' || fail=1
check "$work/dc1.json" 'assert not shown("dataCollectionMarker"), "an on link left a marker"' || fail=1
check "$work/dc2.json" '
m, bar = one("dataCollectionMarker"), one("settingsTopBar")
assert bar["rect"][1] <= m["rect"][1] and m["rect"][1] + m["rect"][3] <= bar["rect"][1] + bar["rect"][3], (m, bar)' || fail=1

# The page header's back button and the window's vertical button bar. The Linux window reports
# none, so the button sits in the header's leading slot; a bar on the left (the host's geometry
# with 60 of view padding) puts it in the overlay at the bar's inset, below the occlusion over
# the bar (left 0, width 60, top 40 + 8), and the title then starts 20 from the header's start.
bar="$work/bar"; mkdir -m 700 "$bar"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$bar/preferences.json"
geometry='{"host_call": {"method": "window.geometryChanged", "args": {"verticalBarEdge": "left", "occlusions": [{"left": 0, "top": 0, "right": 60, "bottom": 40, "active": false}, {"left": 60, "top": 0, "right": 300, "bottom": 90, "active": true}]}}}'
ROUTE=/about drive bar settings.json "[{\"settle\": true}, {\"tree\": \"$work/bar0.json\"},
  {\"screenshot\": \"$shots/settings-about-no-bar.png\"}]" || fail=1
HOST_ARGS="--view-padding 60,0,0,0" ROUTE=/about drive bar settings.json "[{\"settle\": true},
  {\"tree\": \"$work/bar1.json\"}, $geometry, {\"wait_text\": {\"object\": \"pageTopBarLeading\", \"property\": \"width\", \"text\": \"20\", \"timeout_ms\": 30000}}, {\"settle\": true}, {\"tree\": \"$work/bar2.json\"},
  {\"screenshot\": \"$shots/settings-about-bar.png\"}, {\"click\": \"backButton\"}, {\"settle\": true},
  {\"tree\": \"$work/bar3.json\"}]" || fail=1
HOST_ARGS="--view-padding 53.5,0,0,0" ROUTE=/about drive bar settings.json "[{\"settle\": true}, $geometry,
  {\"sleep_ms\": 400}, {\"tree\": \"$work/bar4.json\"}]" || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def tree(n): return json.load(open(f"{work}/{n}.json"))
def objs(n): return {o["objectName"]: o for o in tree(n)["objects"]}
def inside(r, box): return box[0] <= r[0] and r[0] + r[2] <= box[0] + box[2] and box[1] <= r[1] and r[1] + r[3] <= box[1] + box[3]
def inline(n):
    o = objs(n)
    head, back, title = o["aboutTopBar"]["rect"], o["backButton"]["rect"], o["pageTopBarTitle"]["rect"]
    assert inside(back, o["pageTopBarLeading"]["rect"]) and inside(back, head), (n, back, head)
    assert title[0] == head[0] + 44, (n, title, head)
# No bar: in the header. Padding without a bar edge, or a bar narrower than 54: still none.
inline("bar0"); inline("bar1"); inline("bar4")
o = objs("bar2")
head, back, title = o["aboutTopBar"]["rect"], o["backButton"]["rect"], o["pageTopBarTitle"]["rect"]
assert back == [8, 48, 44, 44], back
assert title[0] == head[0] + 20, (title, head)
assert o["pageTopBarLeading"]["rect"][2] == 20, o["pageTopBarLeading"]
# The floating button works, and does not stay behind on the next page.
t = tree("bar3")
assert t["location"] == "/setting", t["location"]
backs = [b for b in t["objects"] if b["objectName"] == "backButton"]
assert len(backs) == 1 and backs[0]["rect"] == [8, 48, 44, 44], backs
PY

exit $fail
