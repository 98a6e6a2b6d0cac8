#!/usr/bin/env bash
# Takes the picture of the station window in the middle of a run against six simulators (two
# done, one failed, three uploading), under a virtual X server, and writes it to
# docs/station.png, and the History tab as it opens after that run to docs/station-history.png
# (or the paths given).
#   tools/station-screenshot.sh [OUTPUT.png [HISTORY.png]]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/station.png}")
history=$(realpath -m "${2:-docs/station-history.png}")
tools/ensure-packages.sh xvfb xauth fonts-liberation2
build="build-run"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target station_screenshot wuxsim
mkdir -p "$(dirname "$out")" "$(dirname "$history")"
# Twice the pixels of the window, so the picture stays sharp on high-density screens.
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=${WUX_SCREENSHOT_SCALE:-2} \
  xvfb-run --auto-servernum --server-args="-screen 0 2560x2048x24 -dpi 96" \
  "$build/tests/window/station_screenshot" "$out" "$history"
echo "wrote $out and $history"
