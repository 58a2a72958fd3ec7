#!/usr/bin/env bash
# Runs the walkthrough of docs/publishing.md as it is written: every block
# marked `sh`, in the order of the guide, in one shell, from a scratch folder
# laid out like a checkout (tools/ and resources/ of this checkout, and the
# build/win32 files the guide names). Free ports take the place of the
# guide's 8080 and 9009; nothing else is changed. Then it checks what the
# walkthrough should have left: a configured, signed loader in the release,
# a sound publish directory, a synced store, and publish.state not served.
#
# Environment:
#   VPAK, UPDATE_SERVER, SKIN_DIR   the native build's tools and drawn skin (set by ctest)
#   PE_FIXTURE                      a small Windows executable with the loader's resources
#   GUIDE_LOADER_EXE                a built loader.exe to configure instead of PE_FIXTURE
#   GUIDE_PLAYER_CONTROL            the built npvlmplayer3.dll (default: a stand-in)
#   GUIDE_GAME_RELEASE              a game's release directory (default: a stand-in
#                                   game.dll and the demo game's scene files)
#   GUIDE_WINE=1                    also run the blocks that start with "# under Wine"
#                                   (skipped otherwise); with the three above set to the
#                                   win64 build's loader.exe, player control and demo game
#                                   release, the loader then updates from the local
#                                   servers under Wine (WINEPREFIX, DISPLAY as for
#                                   scripts/demo; GUIDE_SCREENSHOT=FILE.png saves the
#                                   screen once the game loaded); GUIDE_KEEP=DIR keeps
#                                   the folder. The guide's `wine` is scripts/wine-run
#                                   in a fresh copy of the template prefix, on a virtual
#                                   display of its own when DISPLAY is not set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
if [ "${GUIDE_WINE:-}" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  exec "$source_dir/scripts/with-display" bash "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
for v in VPAK UPDATE_SERVER SKIN_DIR; do [ -n "${!v:-}" ] || fail "$v is not set"; done
loader=${GUIDE_LOADER_EXE:-${PE_FIXTURE:-}}
[ -n "$loader" ] && [ -f "$loader" ] || { echo "SKIP: no loader.exe or fixture to configure"; exit 77; }

work=${GUIDE_KEEP:-$(mktemp -d)}
mkdir -p "$work"
cleanup() {
  [ "${GUIDE_WINE:-}" = 1 ] && [ -d "${WINEPREFIX:-}" ] && /usr/lib/wine/wineserver64 -k 2>/dev/null
  [ -f "$work/nginx/nginx.pid" ] && nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -s stop 2>/dev/null || true
  [ -n "${GUIDE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
chmod a+rx "$work"  # nginx's workers read the publish folder below it

# --- the checkout as the guide sees it -------------------------------------------------
ln -sfn "$source_dir/tools" tools
ln -sfn "$source_dir/resources" resources
mkdir -p build/win32/src/app build/win32/generated/skin build/win32/tools/player-control mygame/release
cp "$loader" build/win32/src/app/loader.exe
cp "$SKIN_DIR"/* build/win32/generated/skin/
if [ -n "${GUIDE_PLAYER_CONTROL:-}" ]; then
  cp "$GUIDE_PLAYER_CONTROL" build/win32/tools/player-control/npvlmplayer3.dll
else
  printf 'MZ a stand-in for the player control' >build/win32/tools/player-control/npvlmplayer3.dll
fi
if [ -n "${GUIDE_GAME_RELEASE:-}" ]; then
  cp -r "$GUIDE_GAME_RELEASE/." mygame/release/
else
  head -c 40000 /dev/urandom >mygame/release/game.dll
  cp -r "$source_dir/tools/demo-game/release/demo" mygame/release/
fi
export PATH="$(dirname "$VPAK"):$(dirname "$UPDATE_SERVER"):$PATH"
if [ "${GUIDE_WINE:-}" = 1 ]; then
  [ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
  "$source_dir/scripts/wine-run" --fresh-prefix || fail "no Wine prefix could be made"
  mkdir -p wine-bin
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$source_dir/scripts/wine-run" >wine-bin/wine
  chmod +x wine-bin/wine
  export PATH="$work/wine-bin:$PATH"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
update_port=$(free_port)

# --- the guide's blocks -------------------------------------------------------------------
python3 - "$source_dir/docs/publishing.md" "${GUIDE_WINE:-}" "$http_port" "$update_port" >walkthrough.sh <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
wine, http_port, update_port = sys.argv[2] == "1", sys.argv[3], sys.argv[4]
blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M)
print("set -euo pipefail")
# Servers the walkthrough starts in the background stop with it.
print("trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT")
for n, block in enumerate(blocks, 1):
    if block.startswith("# under Wine") and not wine:
        print(f"echo '== block {n}: skipped (under Wine; GUIDE_WINE=1 runs it)'")
        continue
    block = re.sub(r"\b8080\b", http_port, block)
    block = re.sub(r"\b9009\b", update_port, block)
    print(f"echo '== block {n}'")
    print(block)
    if block.startswith("# under Wine"):
        # The game's window once it painted its scene, when asked for.
        print('if [ -n "${GUIDE_SCREENSHOT:-}" ]; then '
              'timeout 300 sh -c \'until grep -aq painted player/demo_game.log 2>/dev/null; do sleep 0.5; done\'; '
              'mkdir -p "$(dirname "$GUIDE_SCREENSHOT")"; '
              'import -display "$DISPLAY" -window root "$GUIDE_SCREENSHOT"; fi')
    # Give the servers a moment before the next block uses them.
    if re.search(r"&\s*$", block, re.M):
        print("sleep 1")
EOF
[ "$(grep -c '^echo .== block' walkthrough.sh)" -ge 8 ] || fail "the guide's sh blocks were not found"
bash walkthrough.sh || fail "a block of the guide failed (exit $?)"

# --- what the walkthrough left --------------------------------------------------------------
"$VPAK" config myconfig --publish publish >/dev/null || fail "the configuration does not check against the publish directory"
"$VPAK" check publish --key "$("$VPAK" keygen --public keys/frhlw-publisher.key)" | tail -1
strings -el mygame/release/frhlw.exe | grep -qx '1.0.0.2' || fail "the loader does not carry file version 1.0.0.2"
[ -f sync-store/game.dll ] || fail "sync did not check game.dll out"
cmp -s sync-store/game.dll mygame/release/game.dll || fail "the synced game.dll differs"

# The publish directory served: packages yes, the publisher's state no.
tools/nginx/serve publish "$http_port" nginx >nginx.log 2>&1 &
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break; sleep 0.05; done
code() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/$1"; }
[ "$(code version.pcfg)" = 200 ] || fail "version.pcfg is not served"
[ "$(code publish.state)" = 404 ] || fail "publish.state is served"
touch publish/version.pcfg.tmp
[ "$(code version.pcfg.tmp)" = 404 ] || fail "a file being written is served"
echo "ok: the publishing guide's walkthrough runs as written"
