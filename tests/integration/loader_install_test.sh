#!/usr/bin/env bash
# Installing and uninstalling for the current user, with the real loader under
# Wine, in a Wine prefix of the test's own (made on first use) so that the
# registry and the user's folders can be compared before and after:
#   - "/install;" writes exactly the listed files, the plug-ins, real shell
#     links to the installed loader, the plug-in's class registration below the
#     user's classes and the installed-programs entry with all its values;
#   - the registered "UninstallString" with "/silent;" (and "/plugin;") leaves
#     the registry and the user's folders as they were, apart from the client
#     id and the folders the shell made for itself; the uninstaller's own
#     executable is gone once it has ended; without "/plugin;" the plug-in stays;
#   - "/checkinstall;" and a first run install when needed and go on; an
#     installed, current loader is not installed again;
#   - bad input (a listed file the package lacks, names leading outside the
#     folder, a plug-in whose registration fails, a folder that cannot be
#     written) ends "/install;" with -1 and log lines, and writes nothing
#     outside the installation folder;
#   - the uninstall question is shown and answered by clicks: Cancel gives -1
#     and removes nothing, OK removes and shows the message.
# INSTALL_TEST_MODE=product (the 32-bit lane, a minute or more per start) runs
# the silent install only.
set -u
exec </dev/null   # a program that reads the terminal from the background would stop
# One display for the whole test: the clicker must see the loader's dialogs.
if [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../../scripts/with-display" bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}
export WINEDEBUG=-all
mode=${INSTALL_TEST_MODE:-full}
fail() { echo "FAIL: $*"; exit 1; }
# A start that does not end within five minutes counts as hung; in the 32-bit
# lane a start on a busy machine may take several minutes.
limit=300
[ "$mode" = product ] && limit=1500
start() { timeout $limit "$wine_run" "$@"; }

product=farhollow_it
loader_name=$product.exe
plugin_class='{6B1D8C52-3E47-4A0F-9D2B-7C51E0A4F318}'
uninstall_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"   # Wine looks for programs such as reg in the current folder first

# Boots the prefix on first use; reg is Wine's own.
wreg() { "$wine_run" reg "$@" 2>/dev/null | tr -d '\r'; }
wreg query 'HKCU\Software' >/dev/null
user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
[ -n "$user_dir" ] || fail "no user folder in $WINEPREFIX"
user=$(basename "$user_dir")
local_dir=$user_dir/AppData/Local
install_dir=$local_dir/velmora/$product
plugin_dir=$local_dir/velmora/vlmplayer
win_install_dir="C:\\users\\$user\\AppData\\Local\\velmora\\$product\\"
win_loader="${win_install_dir}$loader_name"

reg_value() { # key name -> data ("" for the default value)
  local out
  if [ -z "$2" ]; then out=$(wreg query "$1" /ve); else out=$(wreg query "$1" /v "$2"); fi
  printf '%s\n' "$out" | sed -n 's/^    \(.*\)    REG_SZ    \(.*\)$/\1\t\2/p' |
    awk -F'\t' -v n="${2:-(Default)}" '$1 == n {print $2; exit}'
}
key_exists() { wreg query "$1" | grep -q '^HKEY_'; }  # reg reports errors on its output
unix_path() { # a C:\ path of the prefix -> its Unix path
  local p=${1//\\//}
  printf '%s/drive_c/%s' "$WINEPREFIX" "${p#[Cc]:/}"
}
snapshot() { # name -> $work/name.reg and $work/name.files
  "$wine_run" reg export HKCU "$work/$1.reg" /y >/dev/null 2>&1 || fail "reg export"
  (cd "$user_dir" && find . -print | LC_ALL=C sort) >"$work/$1.files"
}
# What stays after an uninstall by design: the client id (it names the user
# for good), the folders the shell makes for itself when first asked, and
# Wine's own keys.
allowed=(--allow '^key \[hkey_current_user\\software\\velmora\]$'
         --allow '^(key|value) \[hkey_current_user\\software\\wine\\'
         --allow '^(key|value) \[hkey_current_user\\software\\velmora\\clientid\]'
         --allow '^file \./AppData/Local/Microsoft/Windows/(INetCache|Temporary Internet Files)'
         --allow '^file \./AppData/LocalLow$')
compare_with() { # name [extra allowed patterns...] -> fails on any other difference
  local before=$1; shift
  snapshot after
  python3 "$here/state_diff.py" "$work/$before.reg" "$work/after.reg" "$work/$before.files" "$work/after.files" \
    "${allowed[@]}" "$@" >"$work/diff.txt"
  local rc=$?
  [ $rc -eq 0 ] || { cat "$work/diff.txt"; return 1; }
}
# The helper that deletes the uninstaller is a 32-bit command interpreter in
# the 32-bit lane, where it takes as long to start as the loader.
patience=200
[ "$mode" = product ] && patience=3000
wait_gone() { # unix path -> true once it no longer exists
  for _ in $(seq $patience); do [ -e "$1" ] || return 0; sleep 0.1; done
  return 1
}
is_link_to() { # link target-text
  [ -f "$1" ] || return 1
  [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 4c000000 ] || return 1
  grep -aqF "$2" "$1" || strings -el "$1" | grep -qF "$2"
}
uninstall_command() { # -> the registered command's program as a Unix path
  local command
  command=$(reg_value "$uninstall_key" UninstallString)
  [ "$command" = "\"$win_loader\" /uninstall;" ] || fail "UninstallString '$command'"
  unix_path "$win_loader"
}

# --- a clean slate for the test's products -----------------------------------------
for p in $product farhollow_bad; do
  wreg delete "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$p" /f >/dev/null
done
wreg delete 'HKCU\Software\velmora' /f >/dev/null
wreg delete "HKCU\\Software\\Classes\\CLSID\\$plugin_class" /f >/dev/null
# Keys an earlier run made on the way, when no data is left below them (Wine's
# reg shows an unset default value as an empty one).
for key in 'HKCU\Software\Classes' 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'; do
  wreg query "$key" /s | grep -v '^HKEY_' | grep -v '^    (Default)    REG_SZ    $' | grep -q . ||
    wreg delete "$key" /f >/dev/null
done
rm -rf "$local_dir/velmora" "$user_dir/Desktop/Far Hollow IT"*.lnk \
  "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Far Hollow IT"
for f in escape.txt escape_abs.txt escape_deep.txt; do rm -f "$WINEPREFIX/drive_c/$f" "$local_dir/$f"; done
snapshot fresh

setup=$work/setup/farhollow_it_setup.exe
mkdir -p "$work/setup"
cp "$LOADER_INSTALL_IT" "$setup"

# --- 1. /install; ----------------------------------------------------------------------
check_install() { # -> checks every item the installer makes
  [ -f "$install_dir/$loader_name" ] || fail "no installed loader"
  cmp -s "$setup" "$install_dir/$loader_name" || fail "the installed loader is not a copy of the setup"
  local listing expected
  listing=$(cd "$install_dir" && find . -print | LC_ALL=C sort | tr '\n' ' ')
  expected=". ./docs ./docs/notes.txt ./$loader_name ./readme.txt "
  [ "$listing" = "$expected" ] || fail "installation folder holds '$listing', not '$expected'"
  cmp -s "$INSTALL_TEST_SOURCES/readme.txt" "$install_dir/readme.txt" &&
    cmp -s "$INSTALL_TEST_SOURCES/docs/notes.txt" "$install_dir/docs/notes.txt" ||
    fail "the packaged files were not written as packed"
  listing=$(cd "$plugin_dir" && find . -print | LC_ALL=C sort | tr '\n' ' ')
  expected=". ./vlmtest_plugin.dll ./vlmtest_plugin_no_entry.dll "
  [ "$listing" = "$expected" ] || fail "plug-in folder holds '$listing', not '$expected'"
  echo "ok: the installation folder holds the loader and exactly the listed files, the plug-in folder both plug-ins"

  is_link_to "$user_dir/Desktop/Far Hollow IT.lnk" "$loader_name" ||
    fail "no desktop shell link to the installed loader"
  is_link_to "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Far Hollow IT/Far Hollow IT.lnk" \
    "$loader_name" || fail "no start-menu shell link to the installed loader"
  [ ! -e "$user_dir/Desktop/Far Hollow IT off.lnk" ] || fail "a switched-off shortcut was made"
  # The internet shortcut's start-menu switch is file shortcut 1's: on.
  is_link_to "$user_dir/Desktop/Far Hollow IT web.lnk" "http://127.0.0.1:9/farhollow" &&
    is_link_to "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Far Hollow IT/Far Hollow IT web.lnk" \
      "http://127.0.0.1:9/farhollow" || fail "no internet shortcuts to the page"
  echo "ok: desktop and start-menu shell links point at the installed loader and the page"

  local server
  server=$(reg_value "HKCU\\Software\\Classes\\CLSID\\$plugin_class\\InprocServer32" "")
  if [ "$server" != "C:\\users\\$user\\AppData\\Local\\velmora\\vlmplayer\\vlmtest_plugin.dll" ]; then
    # Where the class went instead, if anywhere.
    for root in HKCU HKLM; do
      echo "== $root\\Software\\Classes\\CLSID\\$plugin_class"
      wreg query "$root\\Software\\Classes\\CLSID\\$plugin_class" /s
    done
    fail "plug-in class registered for '$server'"
  fi
  ! key_exists "HKLM\\Software\\Classes\\CLSID\\$plugin_class" || fail "the plug-in was registered for the machine"
  echo "ok: the plug-in's class is registered below the user's classes"

  [ "$(reg_value 'HKCU\software\velmora\path' "$product")" = "$win_install_dir" ] || fail "game path value"
  local name want
  for name in DisplayName DisplayIcon DisplayVersion Publisher UninstallString; do
    case $name in
      DisplayName) want="Far Hollow IT" ;;
      DisplayIcon) want=$win_loader ;;
      DisplayVersion) want=1.2.3 ;;
      Publisher) want="Velmora test" ;;
      UninstallString) want="\"$win_loader\" /uninstall;" ;;
    esac
    [ "$(reg_value "$uninstall_key" "$name")" = "$want" ] || fail "$name is '$(reg_value "$uninstall_key" "$name")'"
  done
  [ "$(wreg query "$uninstall_key" | grep -c 'REG_SZ')" = 5 ] || fail "the entry holds other values"
  echo "ok: game path and the installed-programs entry with its five values"
}

cd "$work/setup"
start "$setup" "/install;/silent;"
rc=$?
[ $rc -eq 0 ] || fail "/install; exit code $rc"
[ ! -e "$work/setup/gameupdater.log" ] || fail "a successful /install; wrote a log"
check_install
cd "$work"
# The 32-bit lane shows the product installing; uninstalling is shown by the
# 64-bit build (Wine through qemu is too slow and too fragile for every start).
[ "$mode" = product ] && exit 0

# --- 2. the registered uninstall, with /plugin;: no trace ------------------------------
uninstaller=$(uninstall_command)
start "$uninstaller" "/uninstall;" "/silent;/plugin;"
rc=$?
[ $rc -eq 0 ] || fail "silent uninstall exit code $rc"
wait_gone "$uninstaller" || fail "the uninstaller's executable is still there after it ended"
echo "ok: the uninstaller's own executable is gone once it has ended"
compare_with fresh || fail "the uninstall left traces (above)"
echo "ok: registry and user folders are as before the install, apart from the client id"

# --- 3. without /plugin; the plug-in stays ------------------------------------------------
cd "$work/setup"
start "$setup" "/install;/silent;" || fail "second install"
cd "$work"
snapshot installed
start "$(uninstall_command)" "/uninstall;" "/silent;"
rc=$?
[ $rc -eq 0 ] || fail "silent uninstall without /plugin; exit code $rc"
wait_gone "$install_dir" || fail "the installation folder is still there"
[ -f "$plugin_dir/vlmtest_plugin.dll" ] || fail "the plug-in went without /plugin;"
[ -n "$(reg_value "HKCU\\Software\\Classes\\CLSID\\$plugin_class\\InprocServer32" "")" ] ||
  fail "the plug-in's registration went without /plugin;"
compare_with fresh --allow '^file \./AppData/Local/velmora($|/vlmplayer)' --allow '6b1d8c52-3e47-4a0f-9d2b-7c51e0a4f318' \
  --allow '^key \[hkey_current_user\\software\\classes(\\clsid)?\]$' ||
  fail "the uninstall without /plugin; left traces besides the plug-in (above)"
echo "ok: without /plugin; only the plug-in stays"
# The next uninstall (from a fresh install) takes the plug-in as well.
cd "$work/setup"
start "$setup" "/install;/silent;" || fail "third install"
cd "$work"
start "$(uninstall_command)" "/uninstall;" "/silent;/plugin;" || fail "uninstall with /plugin;"
wait_gone "$install_dir" || fail "the installation folder is still there"
compare_with fresh || fail "traces after the uninstall with /plugin; (above)"

# --- 4. /checkinstall; and a first run -------------------------------------------------------
mkdir -p "$work/run"
cd "$work/run"
start "$setup" "/checkinstall;/silent;"
rc=$?
[ $rc -eq 0 ] || fail "/checkinstall; exit code $rc"
log=$work/run/gameupdater.log
grep -q "<INF>: Install success." "$log" && grep -q "<INF>: Command Line:/checkinstall;/silent;" "$log" ||
  fail "/checkinstall; did not install and go on: $(cat "$log")"
check_install
echo "ok: /checkinstall; installs when nothing is installed and goes on with the normal run"

printf 'edited by the player\r\n' >>"$install_dir/readme.txt"
edited=$(md5sum <"$install_dir/readme.txt")
start "$install_dir/$loader_name" "/checkinstall;"
grep -qF "<INF>: Install is current: $win_loader" "$log" || fail "the current installation was checked again: $(cat "$log")"
wreg delete 'HKCU\software\velmora\runinfo' /v "$product" /f >/dev/null
start "$install_dir/$loader_name"
grep -qF "<INF>: Install is current: $win_loader" "$log" || fail "a first run did not find the installation current"
[ "$(md5sum <"$install_dir/readme.txt")" = "$edited" ] || fail "a current installation was installed again"
[ "$(reg_value 'HKCU\software\velmora\runinfo' "$product")" = true ] || fail "the first run was not recorded"
echo "ok: an installed, current loader is not installed again (by /checkinstall; nor by a first run)"

start "$(uninstall_command)" "/uninstall;" "/silent;/plugin;" || fail "uninstall after the first runs"
wait_gone "$install_dir" || fail "the installation folder is still there"
cd "$work/run" && rm -f gameupdater.log
start "$setup" "/silent;"   # a first run again: the uninstall removed the run marker
grep -q "<INF>: Install success." "$log" || fail "a first run after the uninstall did not install: $(cat "$log")"
check_install
echo "ok: a first run installs and goes on"
cd "$work"
start "$(uninstall_command)" "/uninstall;" "/silent;/plugin;" || fail "uninstall after the first run"
wait_gone "$install_dir" || fail "the installation folder is still there"

# --- 5. bad input -----------------------------------------------------------------------------
mkdir -p "$work/bad"
cd "$work/bad"
cp "$LOADER_INSTALL_BAD" "$work/bad/setup_bad.exe"
start "$work/bad/setup_bad.exe" "/install;"   # the success message would hang here
rc=$?
[ $rc -eq 255 ] || fail "a failed install gave exit code $rc, not -1"
log=$work/bad/gameupdater.log
bad_dir="C:\\users\\$user\\AppData\\Local\\velmora\\farhollow_bad\\"
for line in "<ERR>: Install file missing.txt to ${bad_dir}missing.txt failed." \
            "<ERR>: Install file refused: \"..\\escape.txt\" is not a path inside $bad_dir." \
            "<ERR>: Install file refused: \"C:\\escape_abs.txt\" is not a path inside $bad_dir." \
            "<ERR>: Install file refused: \"docs/../../../escape_deep.txt\" is not a path inside $bad_dir." \
            "<ERR>: Register plugin C:\\users\\$user\\AppData\\Local\\velmora\\vlmplayer\\vlmtest_plugin_fail.dll failed: 0x80004005." \
            "<ERR>: Install failed."; do
  tr -d '\r' <"$log" | grep -qF -- "$line" || fail "no log line '$line' in: $(cat "$log")"
done
escaped=$(find "$WINEPREFIX/drive_c" -name 'escape*.txt' | head -3)
[ -z "$escaped" ] || fail "written outside the installation folder: $escaped"
[ -f "$local_dir/velmora/farhollow_bad/readme.txt" ] || fail "the good item of the bad list was not written"
echo "ok: a missing packaged file, names leading outside and a failing plug-in fail /install; with -1 and log lines"
bad_uninstaller=$(unix_path "${bad_dir}farhollow_bad.exe")
start "$bad_uninstaller" "/uninstall;/silent;/plugin;" || fail "uninstall of the bad install"
wait_gone "$local_dir/velmora/farhollow_bad" || fail "the bad installation folder is still there"

# A folder that cannot be written: files stand where the folder and its
# low-integrity alternative should be.
low_dir=$user_dir/AppData/LocalLow/velmora/$product
mkdir -p "$local_dir/velmora" "$(dirname "$low_dir")"
echo "in the way" >"$install_dir"
echo "in the way" >"$low_dir"
rm -f "$work/setup/gameupdater.log"
cd "$work/setup"
start "$setup" "/install;/silent;"
rc=$?
[ $rc -eq 255 ] || fail "an unwritable folder gave exit code $rc, not -1"
tr -d '\r' <"$work/setup/gameupdater.log" | grep -F "<ERR>: Install loader to " | grep -qF "\\$loader_name failed." ||
  fail "no log line for the unwritable folder: $(cat "$work/setup/gameupdater.log")"
tr -d '\r' <"$work/setup/gameupdater.log" | grep -qF "<ERR>: Install failed." || fail "no failure line"
echo "ok: an installation folder that cannot be written fails /install; with -1 and a log line"
rm -f "$low_dir"; rmdir "$(dirname "$low_dir")" 2>/dev/null
rm -f "$install_dir"
start "$setup" "/uninstall;/silent;/plugin;" || fail "cleaning up after the unwritable folder"
wait_gone "$setup" || fail "the setup uninstaller is still there"
# The helper that deleted it keeps trying for a moment: let it end before a
# new file takes that name.
/usr/lib/wine/wineserver64 -w
cp "$LOADER_INSTALL_IT" "$setup"
cd "$work"
compare_with fresh || fail "traces after the bad input (above)"

# --- 6. the questions, answered by clicks --------------------------------------------------
cd "$work/setup"
start "$setup" "/install;/silent;" || fail "install before the questions"
cd "$work"
uninstaller=$(uninstall_command)
clicks=$work/clicks.txt
# click title button [tick] -> answers a dialog of the loader; with
# INSTALL_TEST_SHOTS set, a screenshot is taken before the click.
click() {
  local title=$1 shot=${INSTALL_TEST_SHOTS:-}
  [ -n "$shot" ] || { "$wine_run" "$DIALOG_CLICKER" "$@"; return; }
  mkdir -p "$shot"
  local hold=$work/shot.hold out=$work/clicker.out
  rm -f "$hold" "$out"
  DIALOG_CLICKER_HOLD="Z:${hold//\//\\}" "$wine_run" "$DIALOG_CLICKER" "$@" >"$out" &
  local clicker=$!
  for _ in $(seq 600); do
    grep -q '^control' "$out" 2>/dev/null && break
    kill -0 $clicker 2>/dev/null || break
    sleep 0.1
  done
  import -window root "$shot/${title// /_}.png"
  touch "$hold"
  wait $clicker
  local clicker_rc=$?
  cat "$out"
  return $clicker_rc
}
ask() { # button [tick] -> runs the uninstaller without /silent; and clicks; sets rc
  "$wine_run" "$uninstaller" "/uninstall;" &
  local loader_pid=$!
  click "Uninstall Far Hollow IT" "$@" >"$clicks" ||
    { kill $loader_pid; fail "the uninstall question did not appear"; }
  wait $loader_pid
  rc=$?
}
ask 2   # Cancel
[ $rc -eq 255 ] || fail "Cancel gave exit code $rc, not -1"
tr -d '\r' <"$clicks" | grep -qF "text=Remove Far Hollow IT and its files from this computer?" &&
  tr -d '\r' <"$clicks" | grep -qF "control 1000 visible=1 checked=1 text=Also remove the player plug-in" &&
  tr -d '\r' <"$clicks" | grep -qF "control 1 visible=1 checked=0 text=Remove" ||
  fail "the question showed: $(cat "$clicks")"
[ -f "$uninstaller" ] && [ -f "$install_dir/readme.txt" ] && [ -n "$(reg_value "$uninstall_key" UninstallString)" ] ||
  fail "Cancel removed something"
echo "ok: the uninstall question shows its texts; Cancel gives -1 and removes nothing"

# OK with the box cleared: removed, the plug-in kept, the message answered by OK.
"$wine_run" "$uninstaller" "/uninstall;" &
loader_pid=$!
click "Uninstall Far Hollow IT" 1 1000 >"$clicks" || fail "no question"
click "Far Hollow IT removed" 1 >"$work/message.txt" || { kill $loader_pid; fail "no message after the uninstall"; }
wait $loader_pid
rc=$?
[ $rc -eq 0 ] || fail "OK gave exit code $rc"
tr -d '\r' <"$work/message.txt" | grep -qF "text=Far Hollow IT was removed." || fail "message: $(cat "$work/message.txt")"
wait_gone "$uninstaller" || fail "the uninstaller is still there"
wait_gone "$install_dir" || fail "OK left the installation folder"
[ -f "$plugin_dir/vlmtest_plugin.dll" ] || fail "the plug-in went although its box was cleared"
echo "ok: OK with the box cleared removes the game, keeps the plug-in and says so"
