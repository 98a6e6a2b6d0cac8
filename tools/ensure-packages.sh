#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing (as root or through sudo).
# Prints one line per step; apt's own output goes to a log file, whose last lines are shown
# when something fails.
# Usage: tools/ensure-packages.sh [extra packages...]
set -euo pipefail
# Beyond the compiler, CMake, Ninja, GoogleTest and Qt itself: libqt6svg6 draws the SVG
# pictures, qt6-qpa-plugins holds the offscreen platform the window tests run on, and
# fonts-dejavu-core gives the offscreen window a font to measure text with. python3 runs the
# soak (tools/soak) that ./test includes. libqt6sql6-sqlite is the driver of the default records
# store.
need=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev qt6-serialport-dev qt6-svg-dev
      libqt6svg6 qt6-qpa-plugins fonts-dejavu-core python3 libqt6sql6-sqlite "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

command_line="apt-get install --no-install-recommends ${missing[*]}"
if [ ${#missing[@]} -eq 1 ]; then count="1 package"; else count="${#missing[@]} packages"; fi
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
  echo "Missing $count (${missing[*]}); installing needs root, so sudo may ask for your" \
       "password."
else
  {
    echo "error: missing $count: ${missing[*]}"
    echo "Installing packages needs root, and this user is not root and has no sudo."
    echo "Ask an administrator to run, as root:"
    echo "    apt-get update && $command_line"
    echo "then run this again."
  } >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/wux-packages.XXXXXX.log")
fail() {
  {
    echo "error: $1 failed; the last lines of its log ($log):"
    tail -n 15 "$log" | sed 's/^/    /'
    echo "Try it by hand: ${SUDO[*]:+${SUDO[*]} }$command_line"
  } >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
echo "Updating the package lists"
# A stale or unreachable mirror need not stop the install: apt may still find the packages.
"${SUDO[@]}" apt-get update >>"$log" 2>&1 || echo "(the update failed; trying the install anyway)"
echo "Installing $count: ${missing[*]}"
"${SUDO[@]}" apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" >>"$log" 2>&1 \
  || fail "apt-get install"
rm -f "$log"
echo "done"
