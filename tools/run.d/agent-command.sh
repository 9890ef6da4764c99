#!/usr/bin/env bash
# The agent command program against a loopback MCP server built with the public MCP SDK: a launch
# that lists and calls tools as an agent would, then an advertised session found by discovery.
set -euo pipefail
BUILD="${BUILD:-build/release}"
BIN="$(cd "$BUILD" && pwd)/agent-command/wendle-agent-command"
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}/mcp-sdk"
[ -x "$BIN" ] || { echo "agent-command: $BIN is not built" >&2; exit 1; }
[ -d "$CACHE/node_modules/@modelcontextprotocol/sdk" ] || { echo "agent-command: MCP SDK cache missing; run ./dev setup" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

node agent-command/tests/mcp_server.cjs "$CACHE" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(head -1 "$work/port")"
echo "MCP server on 127.0.0.1:$port"

export HOME="$work/home"
mkdir -p "$HOME"
export WENDLE_AGENT_CONNECTION="{\"url\":\"http://127.0.0.1:$port/mcp\",\"headers\":[]}"
"$BIN" --launch /bin/sh -c '
    echo "-- wendle tools"; wendle tools
    echo "-- wendle echo --text hello --times 3"; wendle echo --text hello --times 3
    echo "-- wendle call add {\"a\":40,\"b\":2}"; wendle call add "{\"a\":40,\"b\":2}"
    echo "-- wendle fail --reason demo"; wendle fail --reason demo || echo "(exit status $?)"
    '"'$BIN'"' --advertise
'
unset WENDLE_AGENT_CONNECTION
echo "-- discovery: wendle-agent-command mixed"
"$BIN" mixed
