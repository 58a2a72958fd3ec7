#!/usr/bin/env bash
# loader.exe is a real Windows GUI executable (32-bit in the product build)
# that reads the configuration package inside itself: with /install; it ends
# with exit code 0 without writing a log; a plain start gets through its
# configuration to the normal run, which opens the log and shows the launcher
# window (class "Far_Hollow_Game_Loader", layered, the size of the skin's
# bg.bmp). A screenshot of it is kept; closing it as a user would (close,
# then OK in the question) ends the loader with exit code 0. The player
# control's DLL comes out of the package into the current directory; a
# loader whose package lacks it logs "Hook plugin failed." and ends.
set -u
# One display for the loader, the probe and the screenshot.
if [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../../scripts/with-display" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}
fail() { echo "FAIL: $*"; exit 1; }

kind=$(file -b "$LOADER_EXE")
case "$kind" in
  "$LOADER_EXPECTED_KIND"*) echo "ok: $kind" ;;
  *) fail "expected '$LOADER_EXPECTED_KIND', got: $kind" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$LOADER_EXE" "$work/loader.exe"
cp "$WINDOW_PROBE" "$work/window_probe.exe"
cd "$work"

# Each start costs about a minute where Wine's 32-bit half is emulated, so
# the runs cover the most: the install switch, a plain start, and
# /removeinstallfile= deleting the named file at once.
touch "$work/old-loader.exe"
"$wine_run" "$work/loader.exe" "/removeinstallfile=old-loader.exe;/install;"
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc for /install;"
[ ! -e "$work/gameupdater.log" ] || fail "gameupdater.log created for /install;"
echo "ok: /install; exits 0 without a log"
[ ! -e "$work/old-loader.exe" ] || fail "/removeinstallfile= left the file"
echo "ok: /removeinstallfile= deleted the file"

# The size bg.bmp gives the window (little-endian width and height at 18).
read -r bg_w bg_h < <(od -An -t d4 -j 18 -N 8 "$SKIN_DIR/bg.bmp")

timeout 900 "$wine_run" "$work/loader.exe" &
loader=$!
timeout 900 "$wine_run" "$work/window_probe.exe" Far_Hollow_Game_Loader 840 'Z:'"$work"'/shot.done' \
  >"$work/probe.out" 2>&1 &
probe=$!
for _ in $(seq 1 900); do
  grep -q "found\|not found" "$work/probe.out" 2>/dev/null && break
  kill -0 $probe 2>/dev/null || break
  sleep 1
done
cat "$work/probe.out"
grep -q "^found ${bg_w}x${bg_h} layered=1" "$work/probe.out" ||
  fail "no layered launcher window of ${bg_w}x${bg_h}"
echo "ok: the launcher window shows, layered, the size of bg.bmp"
sleep 3  # let it finish drawing
mkdir -p "$(dirname "$LOADER_SCREENSHOT")"
import -window root "$LOADER_SCREENSHOT" || fail "no screenshot"
echo "ok: screenshot in $LOADER_SCREENSHOT"
touch "$work/shot.done"

wait $probe
probe_rc=$?
wait $loader
rc=$?
cat "$work/probe.out"
[ $probe_rc -eq 0 ] || fail "the launcher did not close as a user closes it"
[ $rc -eq 0 ] || fail "exit code $rc for a plain start"
grep -q "<INF>: Command Line:" "$work/gameupdater.log" 2>/dev/null ||
  fail "a plain start did not reach the normal run"
echo "ok: closing the launcher ends the loader with exit code 0"
[ -f "$work/npvlmplayer3.dll" ] || fail "the player control was not checked out"
echo "ok: the player control was checked out of the package"

mkdir "$work/no-player"
cp "$LOADER_NO_PLAYER_EXE" "$work/no-player/loader.exe"
cd "$work/no-player"
timeout 900 "$wine_run" "$work/no-player/loader.exe"
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc without the player control"
grep -q "<ERR>: Hook plugin failed." "$work/no-player/gameupdater.log" 2>/dev/null ||
  fail "no 'Hook plugin failed.' without the player control"
echo "ok: without the player control the loader logs 'Hook plugin failed.' and ends"
