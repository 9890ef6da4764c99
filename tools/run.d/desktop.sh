#!/usr/bin/env bash
# The desktop application: starts it (on a private X server when there is no display), waits for
# its main window, opens the developer menu's command console and calls a command as a user
# types it, checks what the command did and what the window shows, then quits it with SIGTERM.
set -euo pipefail
BUILD="${BUILD:-build/release}"
BIN="$(cd "$BUILD" && pwd)/desktop/app/zivazozud-desktop"
[ -x "$BIN" ] || { echo "desktop: $BIN is not built" >&2; exit 1; }

work="$(mktemp -d)"
chmod 700 "$work"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    echo "-- no display: starting the application on a private X server (Xvfb)"
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "desktop: no X server could be started" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
else
    echo "-- starting the application on the display $DISPLAY"
fi

# A user of its own: the application's folders stay in the work folder.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work" NO_AT_BRIDGE=1
mkdir -p "$HOME"
"$BIN" >"$work/app.log" 2>&1 &
app_pid=$!

win="$(timeout 60 xdotool search --sync --onlyvisible --name "VORLA Vozu" | head -n1)" || true
[ -n "$win" ] || { echo "desktop: the main window did not appear" >&2; cat "$work/app.log" >&2; exit 1; }
echo "-- main window shown: \"$(xdotool getwindowname "$win")\""

echo "-- Developer > Command Console, then: draft_diagnostics_save {...}"
xdotool windowfocus --sync "$win"
xdotool key ctrl+shift+k
sleep 1
xdotool type --delay 40 'draft_diagnostics_save {"records":[{"sequence":1,"draft":1,"editor":1,"operation":"write"}]}'
xdotool key Return
file="$XDG_DATA_HOME/com.zivazozud.desktop/logs/draft-diagnostics.json"
for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
[ -s "$file" ] || { echo "desktop: the console's command did not reach its body" >&2; cat "$work/app.log" >&2; exit 1; }
echo "   $file: $(cat "$file")"

echo "-- console: unread_indicator_set {\"unread\":true}"
xdotool type --delay 40 'unread_indicator_set {"unread":true}'
xdotool key Return
sleep 1
echo "   window title now: \"$(xdotool getwindowname "$win")\""

if [ -n "$xvfb_pid" ]; then
    eval "$(xdotool getwindowgeometry --shell "$win")"
    import -window root "$work/screen.png"
    colours="$(convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -format %k info:)"
    echo "-- screenshot of the window: $colours colours"
    [ "$colours" -gt 2 ] || { echo "desktop: the window is blank" >&2; exit 1; }
fi

echo "-- SIGTERM"
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
echo "   exit status $status"
sed 's/^/   log: /' "$work/app.log"
[ "$status" -eq 0 ]
