#!/usr/bin/env bash
# loader.exe is a real Windows GUI executable (32-bit in the product build)
# that reads the configuration package inside itself; with /install; and in a
# plain start it ends with exit code 0 without writing a log.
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
for args in "/removeinstallfile=old-loader.exe;/install;" ""; do
  "$wine_run" "$work/loader.exe" $args
  rc=$?
  [ $rc -eq 0 ] || fail "exit code $rc for '$args'"
  [ ! -e "$work/gameupdater.log" ] || fail "gameupdater.log created for '$args'"
  echo "ok: '$args' exits 0 without a log"
done
[ ! -e "$work/old-loader.exe" ] || fail "/removeinstallfile= left the file"
echo "ok: /removeinstallfile= deleted the file"
