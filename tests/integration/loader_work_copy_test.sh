#!/usr/bin/env bash
# A loader configured to run from the per-user folder (RunPlace
# "LocalAppData"), started for real under Wine, with its statistics going to a
# recorder on 127.0.0.1:
#   - a first run copies itself into <LocalAppData>\velmora\<product>\, keeps
#     running there, writes its log there and puts a desktop shortcut to the
#     copy;
#   - a later start from elsewhere starts the copy with "/identify=<identity>;"
#     in front of its own command line and ends; a copy of the same version is
#     kept, a lower version or one without a version resource is replaced;
#   - started from the folder it neither copies nor restarts;
#   - the client id is made once and every start reports it.
set -u
# One display for the whole test: a restarted loader outlives its parent.
if [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../../scripts/with-display" bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
# A fresh copy of the booted template prefix for this run (see wine-run).
"$wine_run" --fresh-prefix || exit 1
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix}
export WINEDEBUG=-all
fail() { echo "FAIL: $*"; exit 1; }
# A start that does not end within two minutes counts as hung.
start() { timeout 120 "$wine_run" "$@"; }

product=farhollow_wc
loader_name=farhollow.exe
identity=ab12cd
port=$LOADER_STAT_PORT

work=$(mktemp -d)
recorder_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

started=$work/started
mkdir -p "$started"
cp "$LOADER_WORK_COPY" "$started/farhollow.$identity.exe"
original=$started/farhollow.$identity.exe

# --- the statistics recorder ---------------------------------------------------
stats=$work/stats.jsonl
python3 "$here/stat_recorder.py" "$port" "$stats" 2>"$work/recorder.err" &
recorder_pid=$!
for _ in $(seq 100); do [ -f "$stats.ready" ] && break; sleep 0.1; done
[ -f "$stats.ready" ] || fail "the statistics recorder could not listen on 127.0.0.1:$port: $(cat "$work/recorder.err")"

# --- a clean slate for this product ----------------------------------------------
# wine-run boots the shared prefix on first use; reg is Wine's own.
wreg() { "$wine_run" reg "$@" 2>/dev/null | tr -d '\r'; }
for key in clientid newclientid runinfo workdir; do
  wreg delete "HKCU\\software\\velmora\\$key" /v "$product" /f >/dev/null
done
reg_value() { # key -> the product's value, empty when absent
  wreg query "HKCU\\software\\velmora\\$1" /v "$product" | awk -v p="$product" '$1 == p {print $3}'
}
users=$WINEPREFIX/drive_c/users
rm -rf "$users"/*/AppData/Local/velmora/$product
find "$users" -name "Far Hollow.lnk" -delete
: >"$stats"
[ -z "$(reg_value runinfo)" ] || fail "the run marker could not be cleared"

folder_of() { find "$users" -maxdepth 5 -type d -path "*/AppData/Local/velmora/$product" | head -1; }
# Every normal run starts the work folder's log afresh.
log_has() { # pattern -> true when the work folder's log has a matching line
  local f
  f="$(folder_of)/gameupdater.log"
  [ -f "$f" ] && tr -d '\r' <"$f" | grep -q -- "$1"
}
wait_for_run() { # command line -> true once a normal run with it has ended
  for _ in $(seq 600); do
    log_has "<INF>: Command Line:$1\$" && log_has "<INF>: Exit log manager." && return 0
    sleep 0.1
  done
  return 1
}
# Every process reports its start once: the recorder counts the processes.
wait_for_reports() { # count -> true once the recorder has that many
  for _ in $(seq 600); do
    [ "$(wc -l <"$stats")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# --- 1. first run: copy, keep running there -------------------------------------
cd "$started"
start "$original"
rc=$?
[ $rc -eq 0 ] || fail "first run: exit code $rc"
folder=$(folder_of)
[ -n "$folder" ] || fail "first run: no per-user work folder"
copy=$folder/$loader_name
cmp -s "$original" "$copy" || fail "first run: $copy is not a copy of the loader"
[ ! -e "$started/gameupdater.log" ] || fail "first run: the log was written where it started"
wait_for_run "" || fail "first run: the normal run did not write its log in the work folder"
[ "$(reg_value runinfo)" = true ] || fail "first run: the run marker was not recorded"
client_id=$(reg_value clientid)
[[ "$client_id" =~ ^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$ ]] ||
  fail "first run: client id '$client_id'"
echo "ok: a first run copies itself to $folder, keeps running there (client id $client_id)"

# Both updater shortcuts are shell links to the work copy; the start menu's
# sits in its own folder named by the texts.
check_link() { # where link
  [ -n "$2" ] || fail "no $1 shortcut 'Far Hollow.lnk'"
  [ "$(head -c 4 "$2" | od -An -tx1 | tr -d ' \n')" = 4c000000 ] || fail "$2 is not a shell link"
  # The target is stored as text (ANSI in the link info, UTF-16 elsewhere).
  { grep -aq "velmora\\\\$product\\\\$loader_name" "$2" ||
    strings -el "$2" | grep -q "velmora\\\\$product\\\\$loader_name"; } ||
    fail "the $1 shortcut does not point at the work copy"
  echo "ok: the $1 shortcut is a shell link to the work copy"
}
check_link desktop "$(find "$users" -path "*/Desktop/Far Hollow.lnk" | head -1)"
check_link "start menu" "$(find "$users" -path "*/Start Menu/Programs/Far Hollow/Far Hollow.lnk" | head -1)"

# --- 2. a later start from elsewhere: restart from the copy ----------------------
printf 'same-version marker' >>"$copy"   # still a valid image of the same version
marked=$(md5sum <"$copy")
start "$original" "/relogin;"
rc=$?
[ $rc -eq 0 ] || fail "restart: exit code $rc"
wait_for_run "/identify=$identity; /relogin;" ||
  fail "restart: the copy was not started with /identify=$identity;"
[ "$(md5sum <"$copy")" = "$marked" ] || fail "restart: a copy of the same version was replaced"
[ ! -e "$started/gameupdater.log" ] || fail "restart: the starting loader ran its normal run"
[ "$(reg_value clientid)" = "$client_id" ] || fail "restart: the client id changed"
echo "ok: started elsewhere, it starts the kept copy with /identify=$identity; /relogin;"

# --- 3. started from the folder: no copy, no restart ------------------------------
wait_for_reports 3 || fail "restart: not one start report from each of the two processes"
cd "$folder"
start "$copy" "/from_folder;"
rc=$?
[ $rc -eq 0 ] || fail "from the folder: exit code $rc"
log_has "<INF>: Command Line:/from_folder;\$" || fail "from the folder: no normal run"
sleep 3   # a wrongly started copy would have reported its start by now
[ "$(wc -l <"$stats")" = 4 ] || fail "from the folder: another process was started"
[ "$(md5sum <"$copy")" = "$marked" ] || fail "from the folder: the copy was touched"
echo "ok: started from the work folder, it neither copies nor restarts"

# --- 4. a lower version and a versionless copy are replaced -----------------------
cd "$started"
replace_case() { # name reports -> starts from elsewhere and expects the copy replaced and restarted
  start "$original" "/$1;"
  wait_for_run "/identify=$identity; /$1;" || fail "$1: the copy was not restarted"
  cmp -s "$original" "$copy" || fail "$1: the work copy was not replaced"
  wait_for_reports "$2" || fail "$1: start reports missing"
}
python3 - "$copy" <<'EOF' || fail "no version resource to lower"
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = data.find(b"\xbd\x04\xef\xfe")          # VS_FIXEDFILEINFO signature
if at < 0:
    sys.exit(1)
data[at + 8:at + 16] = bytes(8)              # file version 0.0.0.0
open(path, "wb").write(data)
EOF
replace_case lower_version 6
echo "ok: a work copy of a lower version is replaced"

"$OBJCOPY" --remove-section=.rsrc "$copy" "$copy.tmp" && mv "$copy.tmp" "$copy" ||
  fail "could not strip the resources of the copy"
replace_case no_version 8
echo "ok: a work copy without a version resource is replaced"

# A copy that cannot be deleted (read-only here; in use on Windows) is moved
# aside into removed_files first.
"$OBJCOPY" --remove-section=.rsrc "$copy" "$copy.tmp" && mv "$copy.tmp" "$copy" && chmod a-w "$copy" ||
  fail "could not make an undeletable versionless copy"
stuck=$(md5sum <"$copy")
replace_case undeletable 10
[ "$(md5sum <"$folder/removed_files/$loader_name" 2>/dev/null)" = "$stuck" ] ||
  fail "the undeletable copy was not moved into removed_files"
echo "ok: an undeletable work copy is moved into removed_files and replaced"

# --- 5. statistics: one start report per process, all with the one client id -----
python3 - "$stats" "$client_id" "$port" <<'EOF' || fail "statistics"
import json, sys
path, client_id, port = sys.argv[1], sys.argv[2], sys.argv[3]
records = [json.loads(line) for line in open(path)]
# first run 1, restart 2, from the folder 1, three replacements 2 each
if len(records) != 10:
    sys.exit(f"{len(records)} reports instead of 10: {records}")
for r in records:
    if r["line"] != "POST /stat HTTP/1.0" or r["host"] != "127.0.0.1":
        sys.exit(f"request line or host: {r}")
    if r["body"] != f"Type=1000&ClientID={client_id}":
        sys.exit(f"body: {r}")
print(f"ok: 10 start reports to 127.0.0.1:{port}/stat, each 'Type=1000&ClientID={client_id}'")
EOF
