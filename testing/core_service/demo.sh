#!/usr/bin/env bash
# Starts tavo-core-service with a small script, runs the C client of libtavo_ffi against it
# (application list, favourite, mode, foreign and application region choices, region lists)
# and prints each command's result with the requests the service saw; checks that the
# commands reached the service with their bodies and came back as scripted.
# usage: demo.sh TAVO_CORE_SERVICE CORE_DEMO_CLIENT LIBTAVO_FFI_TEST
set -euo pipefail
service="$1"; client="$2"; library="$3"
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cat > "$work/script.json" <<'JSON'
{"regions": {"global": ["US", "JP"], "local": ["CN"], "foreign": ["JP", "US", "HK"]},
 "routes": {
  "/api/proxy/app/block_list": {"fields": {"items": [{"name": "Games", "added_at": 1700000000}]}},
  "/api/regions/action/favorite": {"code": 20010, "msg": "favourites are full"}
}}
JSON
"$service" --port-file "$work/port" --root-file "$work/root.pem" --script "$work/script.json" \
  --log "$work/requests.jsonl" &
pid=$!
for _ in $(seq 1 600); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "tavo-core-service did not start"; exit 1; }
TAVO_FFI_TEST_ROOT="$work/root.pem" TAVO_CORE_CONFIG=/nonexistent "$client" "$library" "$(cat "$work/port")" \
  "$work/requests.jsonl" | tee "$work/out" || true
expect() { grep -qF -- "$1" "$2" || { echo "missing: $1"; exit 1; }; }
# One request the service saw: its body, method and path on one line (the headers it keeps sit
# between them).
expect_request() {
  grep -F -- "\"body\":$1," "$work/requests.jsonl" | grep -qF -- "\"method\":\"$2\",\"path\":\"$3\"" ||
    { echo "missing: $2 $3 with body $1"; exit 1; }
}
expect 'add_app Telegram: Done' "$work/out"
expect 'set_app_prefs stopped=false discovery=true: Done' "$work/out"
expect 'block_list: Done [Games added_at=1700000000]' "$work/out"
expect 'favorite_region global JP: Failed message="favourites are full" code=20010' "$work/out"
expect_request '{"app":"Telegram"}' POST '/api/proxy/app/add'
expect_request '{"discovery":true,"stopped":false}' POST '/api/proxy/app/prefs'
expect '"path":"/api/regions/action/favorite"' "$work/requests.jsonl"
expect 'switch_mode advance: Done' "$work/out"
expect 'select foreign JP: Done' "$work/out"
expect 'select app Telegram HK: Done' "$work/out"
expect 'refresh region lists: Done' "$work/out"
expect 'core wrote foreign.select.code = JP' "$work/out"
expect 'core wrote app.select.code = Telegram HK' "$work/out"
expect_request '{"mode":"advance"}' POST '/api/regions/action/mode'
expect_request '{"code":"JP","mode":"foreign"}' POST '/api/regions/action/select'
expect_request '{"app":"Telegram","code":"HK"}' POST '/api/regions/action/select'
expect '"path":"/api/proxy/node/regions?mode=foreign"' "$work/requests.jsonl"
