#!/usr/bin/env bash
# Proves the engine portable: cross-compiles the engine and its unit tests for 64-bit Windows
# with Debian's MinGW-w64 (GoogleTest from Debian's googletest sources) and runs them under
# Wine. Fails when anything does not build or any test fails.
#
#   tools/check-windows.sh [gtest options...]     e.g. --gtest_filter='TransferClock.*'
#
# Builds into build-windows/; Wine keeps its own prefix in build-windows/wine (made at the first
# run, which takes a little longer).
set -euo pipefail
cd "$(dirname "$0")/.."

# mingw-w64's C++ compiler with POSIX threads, Wine to run the result, GoogleTest's sources.
tools/ensure-packages.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

build="build-windows"
echo "Configuring $build/ (MinGW-w64, without Qt)"
# Debug: quicker to build, and GCC 12's optimiser reports false -Warray-bounds and -Wrestrict
# findings inside libstdc++ at -O2.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DWUX_WITH_QT=OFF \
      -DWUX_GTEST_SOURCE_DIR=/usr/src/googletest \
      -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
echo "Building the engine's unit tests for Windows"
cmake --build "$build" --target engine_tests -- -j2

# Wine's own messages (fixme lines, the prefix set-up) are not the tests' output.
export WINEPREFIX="$PWD/$build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer at the first run
if [ ! -d "$WINEPREFIX" ]; then
  echo "Preparing Wine's prefix in $WINEPREFIX (once)"
  wineboot --init >"$build/wineboot.log" 2>&1 || {
    echo "error: Wine could not set up its prefix; see $build/wineboot.log" >&2
    exit 1
  }
fi
echo "Running them under Wine ($(wine --version))"
status=0
wine "$build/tests/engine_tests.exe" --gtest_brief=1 "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "error: the engine's unit tests failed on Windows (Wine), exit status $status;" \
       "see above. Run one again with: WINEPREFIX=$WINEPREFIX wine" \
       "$build/tests/engine_tests.exe --gtest_filter=Suite.Name" >&2
  exit 1
fi
echo "The engine's unit tests pass on Windows (Wine)."
