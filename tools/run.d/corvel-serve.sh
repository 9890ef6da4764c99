#!/usr/bin/env bash
# corvel-serve: the tiny fixture model on our stand-in native runtime behind the OpenAI API on a
# loopback port; a chat completion, a streamed one and a text completion with curl, then stop.
set -euo pipefail
BUILD="${BUILD:-build/release}"
BIN="$BUILD/corvel/corvel-serving/corvel-serve"
MODEL="$BUILD/corvel-fixtures/scripted.gguf"
RUNTIME="$BUILD/native-runtimes/corvel-standin"
[ -x "$BIN" ] || { echo "corvel-serve: $BIN is not built" >&2; exit 1; }
[ -f "$MODEL" ] || { echo "corvel-serve: fixture model $MODEL is not built" >&2; exit 1; }
work="$(mktemp -d)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$BIN" --model "$MODEL" --runtime "$RUNTIME" --port 0 --lanes 2 > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q '^listening on' "$work/out" && break; sleep 0.05; done
cat "$work/out"
url="$(sed -n 's/^listening on //p' "$work/out")"
[ -n "$url" ] || { echo "corvel-serve: did not start" >&2; exit 1; }

echo "-- POST /v1/chat/completions"
curl -sS "$url/v1/chat/completions" -H 'content-type: application/json' \
    -d '{"model":"scripted","messages":[{"role":"user","content":"Say hello"}],"temperature":0}'
echo
echo "-- POST /v1/chat/completions (streamed)"
curl -sSN "$url/v1/chat/completions" -H 'content-type: application/json' \
    -d '{"model":"scripted","messages":[{"role":"user","content":"Say hello"}],"stream":true}'
echo "-- POST /v1/completions"
curl -sS "$url/v1/completions" -H 'content-type: application/json' \
    -d '{"model":"scripted","prompt":"Once upon a time","max_tokens":8,"temperature":0}'
echo
