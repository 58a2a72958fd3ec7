#!/usr/bin/env bash
# Signed releases with the real loader under Wine, against nginx and the
# reference update server on 127.0.0.1. Release 1 of the demo game is
# published signed, with loader 1.0.0.1 (no key) in it.
#   forged game.dll  a loader without a key fills its folder and runs the game;
#                    then game.dll there is changed with its size and CRC-32
#                    kept (the changed copy paints "forged" where the released
#                    one paints "pixels"). A loader with the publisher key in
#                    that folder does not trust the file, fetches it again and
#                    runs the released DLL, byte for byte.
#   older loader     a keyed loader 1.0.0.2 (GameLoader version 2) is offered
#                    the signed loader 1.0.0.1: it fetches it but never starts
#                    it, says why, goes on running as 1.0.0.2 with the update
#                    error, and its own file is back in the game folder.
#
#   loader_signed_chain_test.sh BUILD_DIR        (CHAIN_KEEP=1 keeps the folder)
set -u
source "$(dirname "$0")/chain_lib.sh"
chain_setup "$1"

"$vpak" keygen "$out/publisher.key" >"$logs/keygen.log" 2>&1 || fail "vpak keygen: $(cat "$logs/keygen.log")"
key=$("$vpak" keygen --public "$out/publisher.key")
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || fail "vpak keygen --public printed no public key: $key"

release=$out/releases/1
chain_game_release 1 "$release"
chain_loader "$out/config-published" "$release/farhollow.exe"
{ cat "$chain_root/tools/demo-game/manifest"; echo "loose farhollow.exe"; } >"$out/manifest"
"$vpak" publish --signing-key "$out/publisher.key" "$out/manifest" "$release" "$out/publish" >"$logs/publish.log" 2>&1 ||
  fail "the release was not published: $(cat "$logs/publish.log")"
ls "$out/publish"/manifest_*.sig >/dev/null 2>&1 || fail "the release was not signed"
chain_nginx "$out/publish"

update_port=$(chain_free_port)
cat >"$out/catalog" <<CATALOG
listen 127.0.0.1 $update_port
product farhollow $out/publish
baseurl farhollow http://127.0.0.1:$nginx_port/ preferred
CATALOG
chain_start update-server "$update_server" "$out/catalog"
chain_wait_port "$update_port" || fail "the update server did not start"

server='s|<Server1 Address="[^"]*" Port="[^"]*"/>|<Server1 Address="127.0.0.1" Port="'"$update_port"'"/>|'
keyed='s|<Update Enable="true"|<Update Enable="true" PublisherKey="'"$key"'"|'
chain_loader "$out/config-plain" "$out/plain/farhollow.exe" "$server"
chain_loader "$out/config-keyed" "$out/keyed/farhollow.exe" "$server" "$keyed"
chain_file_version=1.0.0.2 chain_loader "$out/config-newer" "$out/newer/farhollow.exe" "$server" "$keyed" \
  's|<GameLoader Name="farhollow.exe" Version="1"/>|<GameLoader Name="farhollow.exe" Version="2"/>|'
grep -q "PublisherKey=\"$key\"" "$out/config-keyed/config.xml" && grep -q 'Version="2"' "$out/config-newer/config.xml" ||
  fail "the keyed configurations were not made"
log_of() { { tr -d '\r' <"$1/gameupdater.log"; } 2>/dev/null; }

# --- a forged game.dll left by a run without a key ---------------------------------
game=$out/game
mkdir -p "$game"
cp "$out/plain/farhollow.exe" "$game/"
chain_run_loader "$game" "$game/farhollow.exe" || fail "the loader without a key did not reach the game"
chain_stop_wine
cmp -s "$game/game.dll" "$release/game.dll" || fail "the run without a key did not store the released game.dll"
# One word of the painted line changed, and four bytes of the DOS stub's text
# chosen so that the CRC-32 is the released file's again.
python3 - "$game/game.dll" <<'FORGE' || fail "game.dll could not be forged"
import sys, zlib
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
size, crc = len(data), zlib.crc32(data)
line = data.find(b"tiles of %d pixels")
stub = data.find(b"This program cannot be run in DOS mode")
assert line > 0 and stub > 0
data[line + 12:line + 18] = b"forged"
# CRC-32 is affine over GF(2): the stub bits to flip solve a 32-bit system.
patch = stub + 5
base = zlib.crc32(data)
basis = {}  # highest bit -> (effect on the CRC, the flipped bits giving it)
for bit in range(32):
    data[patch + bit // 8] ^= 1 << (bit % 8)
    effect, flips = zlib.crc32(data) ^ base, 1 << bit
    data[patch + bit // 8] ^= 1 << (bit % 8)
    for top in range(31, -1, -1):
        if effect >> top & 1 and top in basis:
            effect, flips = effect ^ basis[top][0], flips ^ basis[top][1]
    if effect:
        basis[effect.bit_length() - 1] = (effect, flips)
want, flips = base ^ crc, 0
for top in range(31, -1, -1):
    if want >> top & 1:
        want, flips = want ^ basis[top][0], flips ^ basis[top][1]
assert want == 0
for bit in range(32):
    if flips >> bit & 1:
        data[patch + bit // 8] ^= 1 << (bit % 8)
assert len(data) == size and zlib.crc32(data) == crc
open(path, "wb").write(data)
FORGE
forged_md5=$(md5sum <"$game/game.dll")
[ "$forged_md5" != "$(md5sum <"$release/game.dll")" ] || fail "game.dll was not changed"

cp "$out/keyed/farhollow.exe" "$game/farhollow.exe"
rm -f "$game/demo_game.log"
chain_run_loader "$game" "$game/farhollow.exe" || fail "the keyed loader did not reach the game"
chain_stop_wine
grep -aq "forged" "$game/demo_game.log" && fail "the keyed loader ran the forged game.dll"
cmp -s "$game/game.dll" "$release/game.dll" || fail "game.dll is not the released one after the keyed run"
game_id=$("$vpak" id game.dll | grep -o '[0-9a-f]\{16\}' | head -1)
log_of "$game" | grep -q "File $game_id.pak version 1 did not come through a checked package: it is fetched again.\|Unpackaged file .*game.dll differs from its checked content: it is written again." ||
  fail "the keyed loader did not say why it fetched game.dll again: $(log_of "$game" | grep -i "game.dll\|$game_id")"
echo "ok: a game.dll forged with its CRC-32 kept was fetched again, and the released one ran"

# --- an older signed loader offered to a keyed one ---------------------------------
newer=$out/newer-run
mkdir -p "$newer"
cp "$out/newer/farhollow.exe" "$newer/"
start=$(date +%s)
(cd "$newer" && exec "$chain_root/scripts/wine-run" "$newer/farhollow.exe") >"$logs/wine-newer.log" 2>&1 &
chain_pids+=($!)
refused="Self file .*farhollow.exe has file version 1.0.0.1, older than the running loader's 1.0.0.2: it is not started."
until log_of "$newer" | grep -q "$refused"; do
  log_of "$newer" | grep -q "^.*Restart " && fail "the keyed loader restarted into the older loader: $(log_of "$newer" | grep Restart)"
  [ $(($(date +%s) - start)) -lt 300 ] || fail "the keyed loader did not refuse the older one within 5 minutes: $(log_of "$newer" | tail -5)"
  sleep 0.5
done
echo "the keyed loader refused the older one after $(($(date +%s) - start)) s"
# Time to do what it would do next: a started 1.0.0.1 would write the log afresh.
sleep 3
log_of "$newer" | grep -q "Self version 2" || fail "the log is no longer the running loader's"
log_of "$newer" | grep -q "Restart " && fail "the keyed loader restarted after refusing the older loader"
log_of "$newer" | grep -q "Self version 1" && fail "loader 1.0.0.1 ran"
[ -f "$newer/demo_game.log" ] && fail "the game was loaded after the refused self update"
# The store wrote the older loader over the running one's file: it is put back,
# so that the next start is not the older loader either.
log_of "$newer" | grep -q "Self file .*farhollow.exe: the running loader's file is put back." ||
  fail "the running loader's file was not put back: $(log_of "$newer" | grep "Self file")"
cmp -s "$newer/farhollow.exe" "$out/newer/farhollow.exe" || fail "the game folder does not hold loader 1.0.0.2 any more"
chain_stop_wine
echo "ok: keyed loader 1.0.0.2 fetched the signed loader 1.0.0.1 and did not start it"
