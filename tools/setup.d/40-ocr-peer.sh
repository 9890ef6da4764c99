#!/usr/bin/env bash
# Peer system of the OCR evaluation (`./dev ocr-eval`), test-only and never part of the
# program: the npm package @gutenye/ocr-node, which runs the same PP-OCR v4 model files on
# onnxruntime. Kept in a cache outside the repository:
#   $ZZ_CACHE/ocr-node/node_modules/@gutenye/ocr-node
# (onnxruntime-node's post-install download is skipped: its CPU library ships in the package).
set -euo pipefail
CACHE="${ZZ_CACHE:-$HOME/.cache/zivazozud}"
PEER_VERSION=1.4.8
ORT_VERSION=1.21.0
SHARP_VERSION=0.33.5
DIR="$CACHE/ocr-node"
STAMP="$DIR/.version-$PEER_VERSION-$ORT_VERSION-$SHARP_VERSION"
if [ ! -f "$STAMP" ]; then
    rm -rf "$DIR"
    mkdir -p "$DIR"
    (cd "$DIR" && echo '{"private":true}' > package.json &&
        ONNXRUNTIME_NODE_INSTALL=skip ONNXRUNTIME_NODE_INSTALL_CUDA=skip \
        npm install --silent --no-audit --no-fund "@gutenye/ocr-node@$PEER_VERSION" \
            "onnxruntime-node@$ORT_VERSION" "sharp@$SHARP_VERSION" >/dev/null)
    touch "$STAMP"
fi
