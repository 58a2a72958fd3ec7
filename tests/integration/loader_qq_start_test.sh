#!/usr/bin/env bash
# The QQ platform's start modes of the real loader.exe: "/qqgame;" starts the
# QQGame client and "/qzone;" the micro game box, each found through the
# user's registry values, with the platform's arguments (the shipped
# configuration's empty GameID and AppID) and the client's folder as working
# directory; the loader ends with exit code 0 and writes no log. Without a
# client in the registry nothing is started.
set -u
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}
export WINEDEBUG=-all
fail() { echo "FAIL: $*"; exit 1; }
start() { timeout 180 "$wine_run" "$@"; }
wreg() { "$wine_run" reg "$@" >/dev/null 2>&1; }
win_path() { echo "Z:$1" | tr '/' '\\'; }

work=$(mktemp -d)
cleanup() {
  wreg delete 'HKCU\SOFTWARE\Tencent' /f
  rm -rf "$work"
}
trap cleanup EXIT
wreg delete 'HKCU\SOFTWARE\Tencent' /f
mkdir -p "$work/run" "$work/QQGame/bin" "$work/box"
cp "$LOADER_EXE" "$work/run/loader.exe"
cp "$FAKE_QQ_CLIENT" "$work/QQGame/bin/QQGame.exe"
cp "$FAKE_QQ_CLIENT" "$work/box/box.exe"
cd "$work/run"

# Waits for the client's record; its first line is the command line, the
# second the working directory.
expect_started() { # folder, command line, working directory
  local record=$1/client_started.txt
  for _ in $(seq 300); do [ -f "$record" ] && break; sleep 0.1; done
  [ -f "$record" ] || fail "no client started in $1"
  local line dir
  line=$(sed -n 1p "$record")
  dir=$(sed -n 2p "$record")
  [ "$line" = "$2" ] || fail "command line: got [$line], want [$2]"
  [ "$dir" = "$3" ] || fail "working directory: got [$dir], want [$3]"
  rm -f "$record"
}

# --- nothing installed: nothing starts ---------------------------------------------
for mode in '/qqgame;' '/qzone;'; do
  start "$work/run/loader.exe" "$mode"
  rc=$?
  [ $rc -eq 0 ] || fail "$mode without a client: exit code $rc"
done
sleep 1
[ ! -e "$work/QQGame/bin/client_started.txt" ] && [ ! -e "$work/box/client_started.txt" ] ||
  fail "a client started without registry values"
echo "ok: without a platform client nothing is started"

# --- the QQGame client from its directory and program name ----------------------------
qqgame_dir=$(win_path "$work/QQGame/bin")
wreg add 'HKCU\SOFTWARE\Tencent\QQGame\SYS' /v TempestRootDirectory /d "$qqgame_dir" /f
wreg add 'HKCU\SOFTWARE\Tencent\QQGame\SYS' /v ExeName /d QQGame.exe /f
start "$work/run/loader.exe" '/qqgame;'
rc=$?
[ $rc -eq 0 ] || fail "/qqgame;: exit code $rc"
expect_started "$work/QQGame/bin" "\"$qqgame_dir\\QQGame.exe\" qqgameprotocol:///SNSBROWSER GAMEID:" "$qqgame_dir"
echo "ok: /qqgame; starts the QQGame client"

# --- the micro game box; "/qzone;" wins over "/uninstall;" ----------------------------
box=$(win_path "$work/box/box.exe")
wreg add 'HKCU\SOFTWARE\Tencent\QQMicroGameBox' /v LaunchPath /d "$box" /f
start "$work/run/loader.exe" '/qzone;/uninstall;'
rc=$?
[ $rc -eq 0 ] || fail "/qzone;: exit code $rc"
expect_started "$work/box" "\"$box\" -/appid:" "$(win_path "$work/box")"
echo "ok: /qzone; starts the micro game box"

[ ! -e "$work/run/gameupdater.log" ] || fail "a start mode wrote the loader log"
echo "ok: the start modes write no log"
