#!/usr/bin/env bash
# Test peers of the inference router: the public OpenAI and Anthropic client SDKs, used only by
# the router's tests (corvel/inference-api/tests/sdk/*.cjs), which run them with Node.js
# against our server on a loopback port, and the `ws` WebSocket package that the OpenAI SDK's
# realtime client needs. Kept in a cache outside the repository:
#   $ZZ_CACHE/inference-sdks/node_modules/{openai,@anthropic-ai/sdk,ws}
set -euo pipefail
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}"
OPENAI_VERSION=6.30.1
ANTHROPIC_VERSION=1.22.0
WS_VERSION=8.18.3
DIR="$CACHE/inference-sdks"
STAMP="$DIR/.version-$OPENAI_VERSION-$ANTHROPIC_VERSION-$WS_VERSION"
if [ ! -f "$STAMP" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR"
    (cd "$DIR" && echo '{"private":true}' > package.json &&
        npm install --silent --no-audit --no-fund "openai@$OPENAI_VERSION" \
            "@anthropic-ai/sdk@$ANTHROPIC_VERSION" "ws@$WS_VERSION" >/dev/null)
    touch "$STAMP"
fi
