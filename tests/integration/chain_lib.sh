# Sourced by the chain tests: the built 64-bit loader under Wine against the
# operator's servers on 127.0.0.1, made of the same pieces as scripts/demo
# (the demo game's releases, a loader configured by `vpak config`, nginx over
# the publish directory, the reference update server). Free ports only; every
# wait is for a state, with a time limit.
#
#   chain_setup BUILD_DIR            sets out, logs, vpak, update_server, stats_server,
#                                    a fresh Wine prefix (WINEPREFIX, set by ctest);
#                                    everything started below stops on exit
#   chain_free_port                  prints a free loopback port
#   chain_wait_port PORT             until something listens there (10 s)
#   chain_start NAME COMMAND...      runs COMMAND in the background, output in logs/NAME.log;
#                                    its process id in chain_last_pid
#   chain_game_release N DIR         the built demo game with "release N" in its map
#   chain_loader DIR OUT.EXE SED...  the built loader configured from the shipped
#                                    config.xml edited by the sed expressions, file
#                                    version $chain_file_version (default 1.0.0.1)
#   chain_nginx PUBLISH_DIR          serves it; sets nginx_port
#   chain_run_loader FOLDER EXE      starts EXE in FOLDER under Wine and waits until the
#                                    game painted its scene (0) or the loader logged a
#                                    failure or 10 minutes passed (1)
#   chain_stop_wine                  ends every program of the prefix
chain_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
chain_root=$(cd "$chain_here/../.." && pwd)
chain_pids=()

fail() { echo "FAIL: $*"; exit 1; }

chain_cleanup() {
  set +e
  chain_stop_wine
  local pid
  for pid in "${chain_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -f "$out/nginx/nginx.pid" ] && nginx -p "$out/nginx" -c "$out/nginx/nginx.conf" -s stop 2>/dev/null
  wait 2>/dev/null
  [ -n "${CHAIN_KEEP:-}" ] || rm -rf "$out"
}

chain_setup() {
  build=$(cd "$1" && pwd)
  vpak=$build/host-tools/tools/vpak/vpak
  update_server=$build/host-tools/tools/update-server/update-server
  stats_server=$build/host-tools/tools/stats-server/stats-server
  [ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
  out=$(mktemp -d /tmp/loader-chain.XXXXXX)
  [ -z "${CHAIN_KEEP:-}" ] || echo "keeping $out"
  chmod a+rx "$out"  # nginx's workers read the publish folder below it
  logs=$out/logs
  mkdir -p "$logs"
  trap chain_cleanup EXIT
  trap 'exit 130' INT TERM
  export WINEDEBUG=-all
  "$chain_root/scripts/wine-run" --fresh-prefix || fail "no Wine prefix could be made"
}

chain_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

chain_wait_port() {
  local _
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}

chain_start() {
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  chain_last_pid=$!
  chain_pids+=($!)
}

chain_game_release() {
  mkdir -p "$2"
  cp -r "$build/tools/demo-game/release/." "$2/"
  sed -i "s/^release .*/release $1/" "$2/demo/world.map"
}

chain_loader() {
  local dir=$1 exe=$2
  shift 2
  local edits=()
  local e
  for e in "$@"; do edits+=(-e "$e"); done
  rm -rf "$dir"
  mkdir -p "$dir" "$(dirname "$exe")"
  sed -e 's|<Login Enable="true"|<Login Enable="false"|' -e '/<Server2 /d' "${edits[@]}" \
    "$chain_root/resources/config/config.xml" >"$dir/config.xml"
  cp "$chain_root/resources/config/string.xml" "$dir/"
  cp "$build"/generated/skin/* "$dir/"
  cp "$build/tools/player-control/npvlmplayer3.dll" "$dir/"
  "$vpak" config "$dir" "$build/src/app/loader.exe" -o "$exe" --file-version "${chain_file_version:-1.0.0.1}" \
    >"$logs/config-$(basename "$exe").log" || fail "vpak config refused $dir: $(cat "$logs/config-$(basename "$exe").log")"
}

chain_nginx() {
  nginx_port=$(chain_free_port)
  mkdir -p "$out/nginx"
  chain_start nginx setsid "$chain_root/tools/nginx/serve" "$1" "$nginx_port" "$out/nginx"
  chain_wait_port "$nginx_port" || fail "nginx did not start"
}

chain_run_loader() {
  local folder=$1 exe=$2 start
  start=$(date +%s)
  (cd "$folder" && exec "$chain_root/scripts/wine-run" "$exe") >"$logs/wine-$(basename "$exe").log" 2>&1 &
  chain_pids+=($!)
  while [ $(($(date +%s) - start)) -lt 600 ]; do
    if grep -aq painted "$folder/demo_game.log" 2>/dev/null; then
      echo "$(basename "$exe"): the game painted its scene after $(($(date +%s) - start)) s"
      return 0
    fi
    if tr -d '\r' 2>/dev/null <"$folder/gameupdater.log" | grep -q "<ERR>.*failed"; then
      echo "$(basename "$exe"): the loader failed:"
      tr -d '\r' <"$folder/gameupdater.log" | grep "<ERR>"
      return 1
    fi
    sleep 0.5
  done
  echo "$(basename "$exe"): the game was not reached within 10 minutes"
  return 1
}

chain_stop_wine() {
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && /usr/lib/wine/wineserver64 -k 2>/dev/null
  return 0
}
