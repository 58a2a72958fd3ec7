#!/usr/bin/env bash
# Release health from a real run: the loader under Wine, with
# Config.Stat.Detail on, updates the demo game from nginx through the
# reference update server and reports to stats-server; the report page (behind
# its token) then holds that run's funnel, its release and the mirror that
# served it. A second loader with Detail off reports to the plain recorder
# (stat_recorder.py): it sends exactly the plain bodies, as its log shows them.
#
#   loader_stats_chain_test.sh BUILD_DIR        (CHAIN_KEEP=1 keeps the folder)
set -u
source "$(dirname "$0")/chain_lib.sh"
chain_setup "$1"
[ -x "$stats_server" ] || fail "no stats-server at $stats_server"

chain_game_release 1 "$out/release"
"$vpak" publish "$chain_root/tools/demo-game/manifest" "$out/release" "$out/publish" >"$logs/publish.log" ||
  fail "the release was not published"
chain_nginx "$out/publish"
mirror=http://127.0.0.1:$nginx_port/

update_port=$(chain_free_port)
cat >"$out/catalog" <<CATALOG
listen 127.0.0.1 $update_port
product farhollow $out/publish
baseurl farhollow $mirror preferred
CATALOG
release=$("$update_server" --check "$out/catalog" | sed -n 's/^farhollow: release \([0-9]*\) to everyone.*/\1/p')
[ -n "$release" ] || fail "update-server --check names no release"
chain_start update-server "$update_server" "$out/catalog"
chain_wait_port "$update_port" || fail "the update server did not start"

stats_port=$(chain_free_port)
token=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
(umask 077 && echo "$token" >"$out/token")
chain_start stats-server "$stats_server" --listen "127.0.0.1:$stats_port" --db "$out/stats.db" --token-file "$out/token"
chain_wait_port "$stats_port" || fail "stats-server did not start: $(cat "$logs/stats-server.log")"

plain_port=$(chain_free_port)
: >"$logs/plain.jsonl"
chain_start stat-recorder python3 "$chain_here/stat_recorder.py" "$plain_port" "$logs/plain.jsonl"
for _ in $(seq 100); do [ -f "$logs/plain.jsonl.ready" ] && break; sleep 0.1; done
[ -f "$logs/plain.jsonl.ready" ] || fail "the recorder did not start"

server='s|<Server1 Address="[^"]*" Port="[^"]*"/>|<Server1 Address="127.0.0.1" Port="'"$update_port"'"/>|'
stat() { echo 's|<Stat Enable="false" Url="" Detail="false"/>|<Stat Enable="true" Url="http://127.0.0.1:'"$1"'/stat" Detail="'"$2"'"/>|'; }
chain_loader "$out/config-detail" "$out/detail/farhollow.exe" "$server" "$(stat "$stats_port" true)"
chain_loader "$out/config-plain" "$out/plain/farhollow.exe" "$server" "$(stat "$plain_port" false)"
grep -q 'Detail="true"' "$out/config-detail/config.xml" || fail "the detailed configuration was not made"
grep -q "127.0.0.1:$plain_port/stat\" Detail=\"false\"" "$out/config-plain/config.xml" || fail "the plain configuration was not made"

csv() { curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$stats_port/report.csv?table=$1" | tr -d '\r'; }
# product,release,started,self-updated,resources done,loading started,game reached,reached %
funnel_row() { csv funnel | grep "^farhollow,$release,"; }

# --- Detail on: the page -----------------------------------------------------------------
chain_run_loader "$out/detail" "$out/detail/farhollow.exe" || fail "the detailed loader did not reach the game"
# The game-reached report travels on the loader's worker thread: wait for it.
for _ in $(seq 120); do [ "$(funnel_row | cut -d, -f7)" = 1 ] && break; sleep 0.5; done
chain_stop_wine
echo "funnel: $(funnel_row)"
IFS=, read -r _ _ started _ resources loading reached _ <<<"$(funnel_row)"
[ "${started:-0}" -ge 1 ] && [ "${resources:-}" = 1 ] && [ "${loading:-}" = 1 ] && [ "${reached:-}" = 1 ] ||
  fail "the funnel of release $release is not this run's: $(csv funnel)"
csv mirrors | grep -q "^$mirror,[1-9]" || fail "the mirror $mirror is not on the page: $(csv mirrors)"
csv releases | grep -q ",farhollow,$release,1$" || fail "release $release is not in the field: $(csv releases)"
page=$(curl -s -w '\n%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$stats_port/report")
[ "$(tail -1 <<<"$page")" = 200 ] || fail "the report page answered $(tail -1 <<<"$page")"
grep -q "$mirror" <<<"$page" && grep -q "farhollow" <<<"$page" || fail "the page does not name the product and mirror"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$stats_port/report")" = 401 ] ||
  fail "the page is open without the token"
tr -d '\r' <"$out/detail/gameupdater.log" | grep -q "Param=Type=11&.*Product=farhollow" ||
  fail "the detailed loader's reports carry no detail"
tr -d '\r' <"$out/detail/gameupdater.log" | grep -q "Param=Type=11&.*Held=$release&" ||
  fail "the detailed loader's game report does not name release $release as held"

# --- Detail off: the plain bodies -------------------------------------------------------
chain_run_loader "$out/plain" "$out/plain/farhollow.exe" || fail "the plain loader did not reach the game"
for _ in $(seq 120); do grep -q '"Type=11"' "$logs/plain.jsonl" && break; sleep 0.5; done
chain_stop_wine
python3 - "$logs/plain.jsonl" "$out/plain/gameupdater.log" <<'EOF' || fail "the plain loader's reports are not the plain bodies"
import json, re, sys
received = [json.loads(line)["body"] for line in open(sys.argv[1])]
logged = re.findall(r"Stat Url=[^,]*, Param=(\S*)", open(sys.argv[2], encoding="latin-1").read())
print("plain bodies:", " ".join(received))
# The start report goes out before the log file is opened.
assert logged and received[-len(logged):] == logged and len(received) - len(logged) <= 1, \
    f"received {received}, logged {logged}"
assert re.fullmatch(r"Type=1000(&ClientID=[^&]+)?", received[0]), received[0]
assert all(re.fullmatch(r"Type=\d+", b) for b in received[1:]), received
types = [int(b.split("&")[0][5:]) for b in received]
assert types[-1] == 11 and 9 in types and 10 in types, types
EOF
echo "ok: the page holds release $release's funnel ($started started, $reached reached the game) and $mirror; Detail off sent the plain bodies"
