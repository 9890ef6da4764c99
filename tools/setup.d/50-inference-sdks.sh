#!/usr/bin/env bash
# Test peers of the inference router: the public OpenAI and Anthropic client SDKs, used only by
# the router's tests (corvel/inference-api/tests/sdk/*.cjs), which run them with Node.js
# against our server on a loopback port. Kept in a cache outside the repository:
#   $ZZ_CACHE/inference-sdks/node_modules/{openai,@anthropic-ai/sdk}
set -euo pipefail
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}"
OPENAI_VERSION=6.30.1
ANTHROPIC_VERSION=1.22.0
DIR="$CACHE/inference-sdks"
STAMP="$DIR/.version-$OPENAI_VERSION-$ANTHROPIC_VERSION"
if [ ! -f "$STAMP" ]; then
    # Several worktrees may set up at once: each installs into its own folder and swaps it in
    # whole, so that no run ever deletes or sees a half-written install.
    mkdir -p "$CACHE"
    TMP="$(mktemp -d "$CACHE/.inference-sdks.XXXXXX")"
    (cd "$TMP" && echo '{"private":true}' > package.json &&
        npm install --silent --no-audit --no-fund "openai@$OPENAI_VERSION" \
            "@anthropic-ai/sdk@$ANTHROPIC_VERSION" >/dev/null)
    touch "$TMP/$(basename "$STAMP")"
    if [ ! -f "$STAMP" ]; then
        OLD="$(mktemp -d "$CACHE/.inference-sdks-old.XXXXXX")"
        [ -e "$DIR" ] && mv -T "$DIR" "$OLD/sdks" 2>/dev/null || true
        mv -T "$TMP" "$DIR" 2>/dev/null || true
        rm -rf "$OLD"
    fi
    rm -rf "$TMP"
fi
