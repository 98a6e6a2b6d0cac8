#!/usr/bin/env bash
# wuxctl station servicing 1, 2, 4 and 8 simulated devices at once: firmware (the 114616-byte
# v5 image) plus a settings write with its verify on each. For each count, the whole run from
# the start of wuxctl to its end, best of the rounds, and its ratio to one device alone; once
# with the simulators answering at once and once with 1 ms of latency before every answer.
# Every device's saved image and sector are checked after each run. Builds a Release tree
# without sanitizers in build-bench/ (or $BUILD).
#
#   bench/station.sh [rounds] [counts...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
rounds=${1:-3}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wuxsim >/dev/null

work=$(mktemp -d)
# shellcheck source=bench/sims.sh
. bench/sims.sh

# One run with $1 devices and $2 ms of latency; prints its seconds.
station_round() {
  local n=$1 latency=$2 t0 t1
  start_sims "$n" "$latency"
  t0=$EPOCHREALTIME
  "$build/cli/wuxctl" station --ports "$work/ports/ttyB*" --flash --ssid1 Bench-Net \
    --pass1 bench-password --count "$n" >"$work/station.out" 2>&1 ||
    { cat "$work/station.out" >&2; echo "the station failed" >&2; exit 1; }
  t1=$EPOCHREALTIME
  stop_sims
  check_sims "$n"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

best() { sort -n | head -1; }

for latency in 0 1; do
  echo "latency ${latency} ms per answer, best of $rounds:"
  printf '  %-8s %-10s %s\n' devices seconds "ratio to one"
  one=""
  for n in "${counts[@]}"; do
    t=$(for _ in $(seq "$rounds"); do station_round "$n" "$latency"; done | best)
    [ -n "$one" ] || one=$t
    printf '  %-8s %-10s %s\n' "$n" "$t" "$(awk -v a="$t" -v b="$one" 'BEGIN { printf "%.2f", a / b }')"
  done
done
