#!/usr/bin/env bash
# vorla-vada-vovivu: reads a rendered text image with the real models, then records the
# front window of a private X server for a few seconds.
set -euo pipefail
BUILD="${BUILD:-build/release}"
PROGRAM="$BUILD/duvezi/capture/vorla-vada-vovivu"
[ -x "$PROGRAM" ] || { echo "vada-vovivu: $PROGRAM is not built" >&2; exit 1; }
if [ ! -e "$(dirname "$PROGRAM")/vada-vovivu-ocr/PP-OCRv6_small_det.onnx" ]; then
    echo "vada-vovivu: OCR models missing beside the program; run ./dev setup and rebuild" >&2
    exit 1
fi
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- verify-image on a rendered page"
convert -size 760x200 xc:white -font "$FONT" -pointsize 40 -fill black \
    -annotate +24+70 'Quarterly report 2026' -annotate +24+150 'Revenue 4821 units' "$work/page.png"
"$PROGRAM" verify-image "$work/page.png"

echo "-- record 1 on a private X server (the window shows: Standup at 10)"
# The server picks a free display and reports its number on descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
    if [ -s "$work/display" ]; then display=":$(head -n1 "$work/display")"; break; fi
    sleep 0.1
done
[ -n "$display" ] || { echo "vada-vovivu: no X server could be started" >&2; exit 1; }
convert -size 420x90 xc:white -font "$FONT" -pointsize 36 -fill black -annotate +16+58 'Standup at 10' "$work/win.png"
# ImageMagick's display shows the picture in a window of its own; it sets its own
# _NET_WM_PID, and the root properties a window manager would keep are set here.
DISPLAY="$display" display -title "Standup" "$work/win.png" &
viewer=$!
win=""
for _ in $(seq 50); do
    win="$(DISPLAY="$display" xwininfo -root -tree 2>/dev/null | awk '/"Standup"/ {print $1; exit}')"
    [ -n "$win" ] && break
    sleep 0.1
done
[ -n "$win" ] || { echo "vada-vovivu: the test window did not appear" >&2; kill "$viewer"; exit 1; }
DISPLAY="$display" xprop -root -format _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$win"
DISPLAY="$display" xprop -root -format _NET_CLIENT_LIST_STACKING 32x -set _NET_CLIENT_LIST_STACKING "$win"
out="$(DISPLAY="$display" timeout 30 "$PROGRAM" record 1 | head -n 3 || true)"
kill "$viewer" 2>/dev/null || true
echo "$out"
grep -q '"lines":\["Standup' <<<"$out" || { echo "vada-vovivu: no frame with the window's text" >&2; exit 1; }
