#!/usr/bin/env bash
# Starts or stops nginx for the Windows downloader tests, which run under
# Wine and cannot start Linux programs themselves.
#
#   nginx_fixture.sh start|stop STATE_DIR
#
# start: serves STATE_DIR/root on a free 127.0.0.1 port with the test
# locations and writes the port to STATE_DIR/nginx.port; stop: stops it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$2
case "$1" in
  start)
    rm -rf "$state"
    mkdir -p "$state/root" "$state/prefix/conf.d"
    cp "$here/nginx_test_locations.conf" "$state/prefix/conf.d/tests.conf"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    setsid "$here/../../tools/nginx/serve" "$state/root" "$port" "$state/prefix" >"$state/serve.log" 2>&1 &
    for _ in $(seq 500); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "$port" >"$state/nginx.port"
        exit 0
      fi
      sleep 0.01
    done
    echo "nginx did not start" >&2
    cat "$state/serve.log" >&2
    exit 1
    ;;
  stop)
    [ -f "$state/prefix/nginx.conf" ] && nginx -p "$state/prefix" -c "$state/prefix/nginx.conf" -s stop 2>/dev/null || true
    ;;
esac
