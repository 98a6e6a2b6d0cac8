#!/usr/bin/env bash
# Builds the engine's fuzz target with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs it.
#   tests/fuzz/run.sh [SECONDS]   fuzz for SECONDS (default 60) from the seed corpus
#   tests/fuzz/run.sh FILE...     run these inputs once each (a reproducer, a corpus file)
# Exit status: 0 when nothing was found; otherwise libFuzzer's, with the input that failed saved
# under build-fuzz/findings/ and its command line printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
# clang and its libFuzzer and sanitizer runtimes.
tools/ensure-packages.sh clang-14 libclang-rt-14-dev
cxx=$(command -v clang++-14 || command -v clang++)
build=${BUILD:-build-fuzz}
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j2
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ $# -gt 0 ] && [ -e "$1" ]; then
  exec "$build/engine_fuzzer" "$@"
fi
seconds=${1:-60}
# New inputs go to a scratch corpus; the committed seeds stay as they are.
work="$build/corpus"
mkdir -p "$work" "$build/findings"
status=0
"$build/engine_fuzzer" -max_total_time="$seconds" -timeout=20 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$build/findings/" "$work" tests/fuzz/corpus || status=$?
if [ $status -ne 0 ]; then
  echo "fuzz: a finding; run it again with: tests/fuzz/run.sh $build/findings/<file>" >&2
  echo "      (WUX_FUZZ_TRACE=1 shows the engine's outcomes and log lines)" >&2
fi
exit $status
