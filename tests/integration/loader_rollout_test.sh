#!/usr/bin/env bash
# A staged release and a beta channel, with the real loader under Wine:
# three releases of the demo game in one publish directory; the update
# server announces release 1 to "farhollow" with release 2 rolled out to a
# share that holds this player's bucket (127.0.0.1, as `update-server --check
# --player` prints it), and release 3 to the channel "farhollow-beta". The
# main loader must end with release 2's files, the beta loader (an unkeyed
# loader of its own product, in its own folder) with release 3's.
#
#   loader_rollout_test.sh BUILD_DIR        (CHAIN_KEEP=1 keeps the folder)
set -u
source "$(dirname "$0")/chain_lib.sh"
chain_setup "$1"

for n in 1 2 3; do
  chain_game_release "$n" "$out/releases/$n"
  "$vpak" publish "$chain_root/tools/demo-game/manifest" "$out/releases/$n" "$out/publish" >>"$logs/publish.log" ||
    fail "release $n was not published"
done
chain_nginx "$out/publish"

update_port=$(chain_free_port)
catalog() { # PERCENT
  cat <<CATALOG
listen 127.0.0.1 $update_port
product farhollow $out/publish
baseurl farhollow http://127.0.0.1:$nginx_port/ preferred
announce farhollow 1
rollout farhollow 2 $1
product farhollow-beta $out/publish
baseurl farhollow-beta http://127.0.0.1:$nginx_port/ preferred
announce farhollow-beta 3
CATALOG
}
# The share that takes in this player's bucket and as few others as it can.
catalog 1 >"$out/catalog"
bucket=$("$update_server" --check --player 127.0.0.1 "$out/catalog" | sed -n 's/^farhollow, player 127.0.0.1 (bucket \([0-9]*\) of 10000).*/\1/p')
[ -n "$bucket" ] || fail "update-server --check printed no bucket: $("$update_server" --check --player 127.0.0.1 "$out/catalog" 2>&1)"
percent=$(((bucket + 100) / 100))
catalog "$percent" >"$out/catalog"
"$update_server" --check --player 127.0.0.1 "$out/catalog" | tee "$logs/check.log"
grep -q "^farhollow, player 127.0.0.1 (bucket $bucket of 10000): release 2," "$logs/check.log" ||
  fail "a $percent % rollout does not take in bucket $bucket"
grep -q "^farhollow-beta, player 127.0.0.1 .*: release 3," "$logs/check.log" || fail "the beta channel is not on release 3"
chain_start update-server "$update_server" "$out/catalog"
update_server_pid=$chain_last_pid
chain_wait_port "$update_port" || fail "the update server did not start"

server='s|<Server1 Address="[^"]*" Port="[^"]*"/>|<Server1 Address="127.0.0.1" Port="'"$update_port"'"/>|'
chain_loader "$out/config-main" "$out/farhollow.exe" "$server"
chain_loader "$out/config-beta" "$out/farhollow-beta.exe" "$server" \
  's|ProductName="farhollow"|ProductName="farhollow-beta"|' \
  's|<GameLoader Name="farhollow.exe"|<GameLoader Name="farhollow-beta.exe"|'
grep -q 'ProductName="farhollow-beta"' "$out/config-beta/config.xml" || fail "the beta configuration was not made"

# Each in a folder of its own, one after the other.
held_release() { tr -d '\r' <"$1/demo/world.map" | sed -n 's/^release //p'; }
run() { # FOLDER LOADER
  mkdir -p "$out/$1"
  cp "$out/$2.exe" "$out/$1/"
  chain_run_loader "$out/$1" "$out/$1/$2.exe" || fail "$1 did not reach the game"
  chain_stop_wine
  echo "$1 holds release $(held_release "$out/$1")"
}
run farhollow farhollow
run farhollow-beta farhollow-beta
[ "$(held_release "$out/farhollow")" = 2 ] || fail "the main loader does not hold the rolled-out release 2"
[ "$(held_release "$out/farhollow-beta")" = 3 ] || fail "the beta loader does not hold the beta release 3"

# The share just below the bucket, reloaded: a new player there gets release 1.
below=$((bucket / 100))
catalog "$below" >"$out/catalog"
"$update_server" --check --player 127.0.0.1 "$out/catalog" | grep -q "^farhollow, player 127.0.0.1 .*: release 1," ||
  fail "a $below % rollout still takes in bucket $bucket"
kill -HUP "$update_server_pid"
for _ in $(seq 200); do grep -q "configuration reloaded" "$logs/update-server.log" && break; sleep 0.05; done
grep -q "configuration reloaded" "$logs/update-server.log" || fail "the update server did not reload"
run outside farhollow
[ "$(held_release "$out/outside")" = 1 ] || fail "a player outside the $below % share does not hold release 1"
echo "ok: bucket $bucket got release 2 in a $percent % rollout and release 1 in a $below % one; the beta channel got release 3"
