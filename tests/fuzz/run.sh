#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs them:
# engine_fuzzer (one engine, scripted connections) and job_fuzzer (whole plans of a job).
#   tests/fuzz/run.sh [SECONDS]          fuzz both for SECONDS in all (default 60), half each,
#                                        each from its seed corpus
#   tests/fuzz/run.sh TARGET [SECONDS]   fuzz one target (engine_fuzzer or job_fuzzer)
#   tests/fuzz/run.sh [TARGET] FILE...   run these inputs once each (a reproducer, a corpus
#                                        file); without TARGET, engine_fuzzer
# Exit status: 0 when nothing was found; otherwise libFuzzer's, with the input that failed saved
# under build-fuzz/findings/ and its command line printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
# clang and its libFuzzer and sanitizer runtimes (Qt comes with the build's own packages).
tools/ensure-packages.sh clang-14 libclang-rt-14-dev
cxx=$(command -v clang++-14 || command -v clang++)
build=${BUILD:-build-fuzz}
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j2
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=(engine_fuzzer job_fuzzer)
chosen=""
if [ $# -gt 0 ] && { [ "$1" = engine_fuzzer ] || [ "$1" = job_fuzzer ]; }; then
  chosen=$1
  shift
fi
if [ $# -gt 0 ] && [ -e "$1" ]; then
  exec "$build/${chosen:-engine_fuzzer}" "$@"
fi
seconds=${1:-60}
if [ -n "$chosen" ]; then
  targets=("$chosen")
fi
share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

corpus_of() {
  case $1 in
    engine_fuzzer) echo tests/fuzz/corpus ;;
    job_fuzzer) echo tests/fuzz/corpus-job ;;
  esac
}

mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  work="$build/corpus-$target"
  mkdir -p "$work"
  echo "fuzz: $target for $share s" >&2
  "$build/$target" -max_total_time="$share" -timeout=20 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$work" "$(corpus_of "$target")" || {
    status=$?
    echo "fuzz: a finding; run it again with: tests/fuzz/run.sh $target $build/findings/<file>" >&2
    echo "      (WUX_FUZZ_TRACE=1 shows the outcomes, log lines and, for the job, a summary)" >&2
    break
  }
done
exit $status
