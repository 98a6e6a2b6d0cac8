#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing (as root or through sudo).
# Prints one line per step; apt's own output goes to a log file, whose last lines are shown
# when something fails.
# Usage: tools/ensure-packages.sh [extra packages...] [--prefer packages...]
# The packages after --prefer are wanted, not needed (a font the window prefers): they are
# installed along with the others, or alone where that asks for no password. Where they cannot
# be, one line says so, and the script succeeds all the same.
set -euo pipefail
# Beyond the compiler, CMake, Ninja, GoogleTest and Qt itself: libqt6svg6 draws the SVG
# pictures, qt6-qpa-plugins holds the offscreen platform the window tests run on, and
# fonts-dejavu-core gives the offscreen window a font to measure text with. python3 runs the
# soak (tools/soak) that ./test includes. libqt6sql6-sqlite is the driver of the default records
# store. libudev-dev lets the port layer tell what USB device is behind a port and hear udev's
# events of ports coming and going.
need=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev qt6-serialport-dev qt6-svg-dev
      libqt6svg6 qt6-qpa-plugins fonts-dejavu-core python3 libqt6sql6-sqlite libudev-dev)
prefer=()
preferring=no
for arg in "$@"; do
  if [ "$arg" = --prefer ]; then
    preferring=yes
  elif [ "$preferring" = yes ]; then
    prefer+=("$arg")
  else
    need+=("$arg")
  fi
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${need[@]}"; do installed "$p" || missing+=("$p"); done
wanted=()
for p in ${prefer[@]+"${prefer[@]}"}; do installed "$p" || wanted+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#wanted[@]} -eq 0 ] && exit 0

packages() {
  if [ "$1" -eq 1 ]; then echo "1 package"; else echo "$1 packages"; fi
}
# The one line that says the wanted packages stay missing, why, and how to add them.
going_on_without() {
  echo "note: going on without ${wanted[*]} (wanted, not needed): $1. An administrator can" \
       "add it with: apt-get install --no-install-recommends ${wanted[*]}"
}

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif [ ${#missing[@]} -eq 0 ]; then
  # Only wanted packages are missing: they are worth no password prompt.
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
  else
    going_on_without "installing it needs root"
    exit 0
  fi
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
  echo "Missing $(packages ${#missing[@]}) (${missing[*]}); installing needs root, so sudo may" \
       "ask for your password."
else
  {
    echo "error: missing $(packages ${#missing[@]}): ${missing[*]}"
    echo "Installing packages needs root, and this user is not root and has no sudo."
    echo "Ask an administrator to run, as root:"
    echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}" \
         "${wanted[*]}"
    echo "then run this again."
  } >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/wux-packages.XXXXXX.log")
install() {
  "${SUDO[@]}" apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "$@" \
    >>"$log" 2>&1
}

export DEBIAN_FRONTEND=noninteractive
echo "Updating the package lists"
# A stale or unreachable mirror need not stop the install: apt may still find the packages.
"${SUDO[@]}" apt-get update >>"$log" 2>&1 || echo "(the update failed; trying the install anyway)"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing $(packages ${#missing[@]}): ${missing[*]}"
  if ! install "${missing[@]}"; then
    {
      echo "error: apt-get install failed; the last lines of its log ($log):"
      tail -n 15 "$log" | sed 's/^/    /'
      echo "Try it by hand:" \
           "${SUDO[*]:+${SUDO[*]} }apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
fi
if [ ${#wanted[@]} -gt 0 ]; then
  echo "Installing $(packages ${#wanted[@]}) wanted, not needed: ${wanted[*]}"
  if ! install "${wanted[@]}"; then
    going_on_without "apt-get install failed (its log: $log)"
    exit 0
  fi
fi
rm -f "$log"
echo "done"
