#!/usr/bin/env bash
# Test builds of loader.exe that report, in startup_probe.txt, what they read
# from the configuration package inside themselves: the real one is read
# (config.xml and string.xml, the login URL built from Config.Login.Url), and
# one whose config.xml does not parse ends silently with exit code 0 before
# reading string.xml, writing no log.
set -u
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$LOADER_PROBE" "$work/loader_probe.exe"
cp "$LOADER_PROBE_BROKEN" "$work/loader_probe_broken.exe"
cd "$work"

"$wine_run" "$work/loader_probe.exe"
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc"
[ -f startup_probe.txt ] || fail "the loader did not get past its configuration"
cat startup_probe.txt
grep -qx "product=farhollow" startup_probe.txt || fail "Config.ProductName not read"
grep -qx "title=Far Hollow" startup_probe.txt || fail "game_updater_title not read"
grep -qx "login_url=https://login.farhollow.example/login?uid=&filename=&token=" startup_probe.txt ||
  fail "login URL not built from Config.Login.Url"
echo "ok: the loader reads config.xml and string.xml from its own resource"

rm -f startup_probe.txt gameupdater.log
"$wine_run" "$work/loader_probe_broken.exe"
rc=$?
[ $rc -eq 0 ] || fail "broken configuration: exit code $rc"
[ ! -e startup_probe.txt ] || fail "broken configuration: start-up went on"
[ ! -e gameupdater.log ] || fail "broken configuration: a log was written"
echo "ok: a broken config.xml ends the loader silently with exit code 0"
