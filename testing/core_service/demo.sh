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
expect 'add_app Telegram: Done' "$work/out"
expect 'set_app_prefs stopped=false discovery=true: Done' "$work/out"
expect 'block_list: Done [Games added_at=1700000000]' "$work/out"
expect 'favorite_region global JP: Failed message="favourites are full" code=20010' "$work/out"
expect '"body":{"app":"Telegram"},"method":"POST","path":"/api/proxy/app/add"' "$work/requests.jsonl"
expect '"body":{"discovery":true,"stopped":false},"method":"POST","path":"/api/proxy/app/prefs"' "$work/requests.jsonl"
expect '"path":"/api/regions/action/favorite"' "$work/requests.jsonl"
expect 'switch_mode advance: Done' "$work/out"
expect 'select foreign JP: Done' "$work/out"
expect 'select app Telegram HK: Done' "$work/out"
expect 'refresh region lists: Done' "$work/out"
expect 'core wrote foreign.select.code = JP' "$work/out"
expect 'core wrote app.select.code = Telegram HK' "$work/out"
expect '"body":{"mode":"advance"},"method":"POST","path":"/api/regions/action/mode"' "$work/requests.jsonl"
expect '"body":{"code":"JP","mode":"foreign"},"method":"POST","path":"/api/regions/action/select"' "$work/requests.jsonl"
expect '"body":{"app":"Telegram","code":"HK"},"method":"POST","path":"/api/regions/action/select"' "$work/requests.jsonl"
expect '"path":"/api/proxy/node/regions?mode=foreign"' "$work/requests.jsonl"
