#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing (as root or through sudo).
# Usage: tools/ensure-packages.sh [extra packages...]
set -euo pipefail
# Beyond the compiler, CMake, Ninja, GoogleTest and Qt itself: libqt6svg6 draws the SVG
# pictures, qt6-qpa-plugins holds the offscreen platform the window tests run on, and
# fonts-dejavu-core gives the offscreen window a font to measure text with. python3 runs the
# soak (tools/soak) that ./test includes.
need=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev qt6-serialport-dev qt6-svg-dev
      libqt6svg6 qt6-qpa-plugins fonts-dejavu-core python3 "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO="sudo"; else
  echo "error: missing packages (${missing[*]}) and neither root nor sudo is available." >&2
  echo "Install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
