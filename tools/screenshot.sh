#!/usr/bin/env bash
# Takes the picture of the window after a read-back from the simulator, under a virtual X
# server, and writes it to docs/screenshot.png (or the path given).
#   tools/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshot.png}")
tools/ensure-packages.sh xvfb xauth fonts-liberation2
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target window_screenshot wuxsim
mkdir -p "$(dirname "$out")"
# Twice the pixels of the window, so the picture stays sharp on high-density screens.
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=${WUX_SCREENSHOT_SCALE:-2} \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96" \
  "$build/tests/window/window_screenshot" "$out"
echo "wrote $out"
