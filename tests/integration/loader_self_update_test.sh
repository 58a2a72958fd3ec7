#!/usr/bin/env bash
# The loader's self update, run for real with scripts/demo (two published
# releases, nginx and the reference update server on 127.0.0.1, the loader
# under Wine):
#   good       loader 1.0.0.1 fetches 1.0.0.2, restarts from it, and the new
#              loader finds itself current, updates the game and loads it; the
#              old file is replaced or lies in removed_files; the statistics
#              events of the stages arrive in order;
#   damaged    the published new loader is damaged, or
#   truncated  cut short: the working loader stays as it was, no restart
#              happens, and the launcher shows its failure state.
#
#   loader_self_update_test.sh BUILD_DIR good|damaged|truncated [KEEP_DIR]
# With KEEP_DIR the demo's folder (screenshots, logs) is kept there.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$1
mode=$2
fail() { echo "FAIL: $*"; exit 1; }

if [ -n "${3:-}" ]; then
  out=$3
  mkdir -p "$out"
else
  out=$(mktemp -d /tmp/loader-self-update.XXXXXX)
  trap 'rm -rf "$out"' EXIT
fi
break_mode=
[ "$mode" = good ] || break_mode=$mode
LOADER_DEMO_NO_BUILD=1 LOADER_DEMO_PRESET=$(basename "$build") LOADER_DEMO_BREAK=$break_mode \
  "$root/scripts/demo" "$out" >"$out.log" 2>&1
rc=$?
cat "$out.log"
rm -f "$out.log"

sum() { md5sum <"$1" | cut -d' ' -f1; }
player=$out/player
old=$(sum "$out/releases/1/farhollow.exe")
new=$(sum "$out/releases/2/farhollow.exe")
log1=$out/logs/loader-1.0.0.1.log
log2=$out/logs/loader-1.0.0.2.log
[ -f "$log1" ] || fail "loader 1.0.0.1 left no log"
grep -q "Update file farhollow.exe" "$log1" || fail "loader 1.0.0.1 did not ask for its new version"

case "$mode" in
  good)
    [ $rc -eq 0 ] || fail "the demo ended with $rc"
    # The old loader's last lines may not reach the copy of its log before
    # the new one starts its own: the restart shows in the new log.
    [ -f "$log2" ] || fail "loader 1.0.0.2 did not run"
    grep -q "Self version 2" "$log2" || fail "the restarted loader is not 1.0.0.2"
    grep -q "Is ready not need update" "$log2" || fail "the restarted loader did not find itself current"
    grep -q "Command Line:.*/checkinstall;" "$log2" || fail "the restart did not ask for the install check"
    [ "$(sum "$player/farhollow.exe")" = "$new" ] || fail "the game folder does not hold loader 1.0.0.2"
    strings -e l "$player/farhollow.exe" | grep -qx "1.0.0.2" || fail "the new loader's version resource is not 1.0.0.2"
    if [ -f "$player/removed_files/farhollow.exe" ]; then
      [ "$(sum "$player/removed_files/farhollow.exe")" = "$old" ] || fail "removed_files holds something else"
    fi
    # The statistics events of the restarted loader's stages, in order.
    # The collector's journal: one "SECONDS<TAB>BODY" line per report stored.
    events=$(cut -f2 "$out/logs/stats.journal" | sed -n 's/^Type=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//')
    echo "statistics events: $events"
    [[ "$events" == *"1000 6 7 8 9 10 11" ]] || fail "the stages' events did not arrive in order: $events"
    echo "ok: loader 1.0.0.1 updated itself to 1.0.0.2, restarted from it and loaded the game"
    ;;
  damaged | truncated)
    [ $rc -eq 3 ] || fail "the demo ended with $rc instead of the loader's failure state"
    # Without a restart the game folder's log is still the first loader's.
    grep -q "<ERR>.*Update file farhollow.exe failed." "$player/gameupdater.log" ||
      fail "the failed self update was not logged"
    grep -q "Restart " "$log1" && fail "the loader restarted after a failed self update"
    [ -f "$log2" ] && fail "a $mode loader ran"
    [ "$(sum "$player/farhollow.exe")" = "$old" ] || fail "the working loader was replaced by a $mode one"
    echo "ok: a $mode new loader never replaced the working one; the launcher showed its failure state"
    ;;
esac
