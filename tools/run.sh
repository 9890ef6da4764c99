#!/usr/bin/env bash
# The main job of `./dev run`: runs each program that is built, with its real commands.
# BUILD names the release build folder.
set -euo pipefail
BUILD="${BUILD:-build/release}"
ran=0
for script in tools/run.d/*.sh; do
    [ -e "$script" ] || continue
    echo "== $(basename "$script" .sh)"
    BUILD="$BUILD" bash "$script"
    ran=1
done
if [ "$ran" -eq 0 ]; then
    echo "run: no program is built yet" >&2
    exit 1
fi
