#!/usr/bin/env bash
# Runs the demo game host test on a virtual display of its own and saves a
# picture of the whole display once the game's scene is up.
#   demo_game_screenshot.sh TEST_EXE SHOT_PNG
set -u
if [ -z "${DEMO_SHOT_ON_XVFB:-}" ]; then
  DEMO_SHOT_ON_XVFB=1 exec "$(dirname "$0")/../../scripts/with-display" "$0" "$@"
fi
test_exe=$1
shot_png=$2
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}

sync=$(mktemp -d)
trap 'rm -rf "$sync"' EXIT
export DEMO_SCREENSHOT_DIR="Z:${sync//\//\\}"
mkdir -p "$(dirname "$shot_png")"
rm -f "$shot_png"

"$wine_run" "$test_exe" &
pid=$!
# The test writes "ready" when the scene is up; a 32-bit run under emulation
# takes minutes to get there.
while [ ! -e "$sync/ready" ] && kill -0 $pid 2>/dev/null; do sleep 1; done
if [ -e "$sync/ready" ]; then
  import -window root "$shot_png" && echo "screenshot: $shot_png"
  touch "$sync/shot"
fi
wait $pid
rc=$?
[ $rc -eq 0 ] || exit $rc
[ -s "$shot_png" ] || { echo "FAIL: no screenshot"; exit 1; }
# A scene, not an empty screen: many colours on the display.
colours=$(identify -format '%k' "$shot_png")
echo "colours on the display: $colours"
[ "$colours" -ge 20 ] || { echo "FAIL: the display shows no scene"; exit 1; }
