#!/usr/bin/env bash
# Test peers of the inference router: the public OpenAI and Anthropic client SDKs, used only by
# the router's tests (corvel/inference-api/tests/sdk/*.cjs), which run them with Node.js
# against our server on a loopback port. Kept in a cache outside the repository:
#   $ZZ_CACHE/inference-sdks/node_modules/{openai,@anthropic-ai/sdk}
# and the `ws` WebSocket package, with which the realtime transcription test
# (corvel/inference-api/tests/sdk/realtime_client.cjs) drives our socket, in a folder of its own:
#   $ZZ_CACHE/inference-ws/node_modules/ws
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
OPENAI_VERSION=6.30.1
ANTHROPIC_VERSION=1.22.0
WS_VERSION=8.18.3
tools/npm-cache-install inference-sdks "$OPENAI_VERSION-$ANTHROPIC_VERSION" \
    "openai@$OPENAI_VERSION" "@anthropic-ai/sdk@$ANTHROPIC_VERSION"
tools/npm-cache-install inference-ws "$WS_VERSION" "ws@$WS_VERSION"
