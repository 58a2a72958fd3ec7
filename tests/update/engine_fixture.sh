#!/usr/bin/env bash
# Starts or stops the servers of the engine's tests under Wine, which cannot
# start Linux programs themselves: nginx serving STATE_DIR/root and the
# reference update server announcing STATE_DIR/root/publish.
#
#   engine_fixture.sh start STATE_DIR UPDATE_SERVER
#   engine_fixture.sh stop STATE_DIR
#
# start writes the ports to STATE_DIR/nginx.port and STATE_DIR/update.port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$2
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  return 1
}
case "$1" in
  start)
    "$0" stop "$state" || true
    rm -rf "$state"
    mkdir -p "$state/root/publish" "$state/prefix/conf.d"
    cp "$here/../store/nginx_test_locations.conf" "$state/prefix/conf.d/tests.conf"
    nginx_port=$(free_port)
    setsid "$here/../../tools/nginx/serve" "$state/root" "$nginx_port" "$state/prefix" >"$state/serve.log" 2>&1 &
    wait_port "$nginx_port" || { echo "nginx did not start" >&2; cat "$state/serve.log" >&2; exit 1; }
    update_port=$(free_port)
    cat >"$state/catalog" <<CATALOG
listen 127.0.0.1 $update_port
product frhlw $state/root/publish
baseurl frhlw http://127.0.0.1:$nginx_port/publish/ preferred
CATALOG
    setsid "$3" "$state/catalog" >"$state/update-server.log" 2>&1 &
    echo $! >"$state/update-server.pid"
    wait_port "$update_port" || { echo "the update server did not start" >&2; exit 1; }
    echo "$nginx_port" >"$state/nginx.port"
    echo "$update_port" >"$state/update.port"
    ;;
  stop)
    [ -f "$state/update-server.pid" ] && kill "$(cat "$state/update-server.pid")" 2>/dev/null || true
    [ -f "$state/prefix/nginx.conf" ] && nginx -p "$state/prefix" -c "$state/prefix/nginx.conf" -s stop 2>/dev/null || true
    ;;
esac
