#!/usr/bin/env bash
# The demo game's release directory publishes with its manifest: the DLL as a
# loose file and the scene files as the resource group "startup".
#   demo_game_publish.sh VPAK MANIFEST RELEASE_DIR
set -u
vpak=$1 manifest=$2 release=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
report=$("$vpak" publish "$manifest" "$release" "$out/publish") || { echo "FAIL: publish"; exit 1; }
echo "$report"
for line in "added    game.dll" "added    group startup" "version.pcfg version 1"; do
  grep -qF "$line" <<<"$report" || { echo "FAIL: missing '$line'"; exit 1; }
done
