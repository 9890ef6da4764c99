#!/usr/bin/env bash
# Test peer of the agent command program: the public MCP SDK, used only by a small
# loopback MCP server script in agent-command/tests/. Kept in a cache outside the repository:
#   $ZZ_CACHE/mcp-sdk/node_modules/@modelcontextprotocol/sdk
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
SDK_VERSION=1.17.5
tools/npm-cache-install mcp-sdk "$SDK_VERSION" "@modelcontextprotocol/sdk@$SDK_VERSION"
