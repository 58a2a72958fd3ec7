#!/usr/bin/env bash
# loader.exe is a real Windows GUI executable (32-bit in the product build)
# that reads the configuration package inside itself: with /install; it ends
# with exit code 0 without writing a log; a plain start gets through its
# configuration to the normal run, which opens the log.
set -u
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
fail() { echo "FAIL: $*"; exit 1; }

kind=$(file -b "$LOADER_EXE")
case "$kind" in
  "$LOADER_EXPECTED_KIND"*) echo "ok: $kind" ;;
  *) fail "expected '$LOADER_EXPECTED_KIND', got: $kind" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$LOADER_EXE" "$work/loader.exe"
cd "$work"

# Each start costs about a minute where Wine's 32-bit half is emulated, so
# the two runs cover the most: the install switch, a plain start, and
# /removeinstallfile= deleting the named file at once.
touch "$work/old-loader.exe"
"$wine_run" "$work/loader.exe" "/removeinstallfile=old-loader.exe;/install;"
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc for /install;"
[ ! -e "$work/gameupdater.log" ] || fail "gameupdater.log created for /install;"
echo "ok: /install; exits 0 without a log"
[ ! -e "$work/old-loader.exe" ] || fail "/removeinstallfile= left the file"
echo "ok: /removeinstallfile= deleted the file"

"$wine_run" "$work/loader.exe"
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc for a plain start"
grep -q "Command Line:" "$work/gameupdater.log" 2>/dev/null ||
  fail "a plain start did not reach the normal run"
echo "ok: a plain start reads its configuration and reaches the normal run"
