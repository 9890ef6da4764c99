#!/usr/bin/env bash
# Test peer of the agent command program: the public MCP SDK, used only by a small
# loopback MCP server script in agent-command/tests/. Kept in a cache outside the repository:
#   $ZZ_CACHE/mcp-sdk/node_modules/@modelcontextprotocol/sdk
set -euo pipefail
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}"
SDK_VERSION=1.17.5
DIR="$CACHE/mcp-sdk"
if [ ! -f "$DIR/.version-$SDK_VERSION" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR"
    (cd "$DIR" && echo '{"private":true}' > package.json &&
        npm install --silent --no-audit --no-fund "@modelcontextprotocol/sdk@$SDK_VERSION" >/dev/null)
    touch "$DIR/.version-$SDK_VERSION"
fi
