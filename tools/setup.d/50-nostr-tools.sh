#!/usr/bin/env bash
# Test peer of the Nostr module and the desktop identity: the public nostr-tools package, used
# only by node scripts that the tests run (event ids and signatures, NIP-19 texts, NIP-44
# payloads in both directions). Kept in a cache outside the repository:
#   $ZZ_CACHE/nostr-tools/node_modules/nostr-tools
set -euo pipefail
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}"
VERSION=2.23.3
DIR="$CACHE/nostr-tools"
if [ ! -f "$DIR/.version-$VERSION" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR"
    (cd "$DIR" && echo '{"private":true}' > package.json &&
        npm install --silent --no-audit --no-fund "nostr-tools@$VERSION" >/dev/null)
    touch "$DIR/.version-$VERSION"
fi
