#!/usr/bin/env bash
# Builds the Debian package wux-tool_<version>_amd64.deb from a clean Release build without
# tests or sanitizers, and prints its path on standard output (the build talks on stderr).
#
#   tools/package.sh [--build-dir DIR] [-- CMAKE_OPTIONS...]   (default folder: build-package/)
#
# The package's homepage and maintainer come from the CMake settings WUX_MAKER_URL and
# WUX_MAINTAINER, for example:
#   tools/package.sh -- -DWUX_MAINTAINER='Name <address>' -DWUX_MAKER_URL=https://example.org/wux
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-package
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir)
      [ $# -ge 2 ] || { echo "error: --build-dir needs a folder" >&2; exit 2; }
      build=$2
      shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "error: unknown argument '$1' (tools/package.sh --help tells the usage)" >&2; exit 2 ;;
  esac
done
for tool in cmake ninja cpack dpkg-shlibdeps gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "error: $tool is missing; install it with: apt-get install cmake ninja-build dpkg-dev gzip" >&2
    exit 1
  fi
done

# A clean tree: nothing from an earlier configuration (Debug, tests, sanitizers) leaks in.
rm -rf "$build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DWUX_SANITIZE=OFF "${launcher[@]}" "$@" >&2
cmake --build "$build" -j2 >&2
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/wux-tool_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "error: cpack made no single wux-tool_*_amd64.deb in $build" >&2
  exit 1
fi
realpath "${debs[0]}"
