#!/usr/bin/env bash
# Test peer of the Nostr module and the desktop identity: the public nostr-tools package, used
# only by node scripts that the tests run (event ids and signatures, NIP-19 texts, NIP-44
# payloads in both directions). Kept in a cache outside the repository:
#   $ZZ_CACHE/nostr-tools/node_modules/nostr-tools
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
VERSION=2.23.3
tools/npm-cache-install nostr-tools "$VERSION" "nostr-tools@$VERSION"
