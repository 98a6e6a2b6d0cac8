#!/usr/bin/env bash
# What verify-after-write costs: wuxctl write against wuxsim, timed from "Starting update..."
# to its last line ("Update completed successfully!" with --no-verify, "Verified: the device
# holds the settings sent" by default), beside the settings read-back alone (from "Checking
# current settings..." to "Current settings available" of a read). The extra time of a
# verified write should be at most one read-back of nine blocks. The simulator waits LATENCY ms
# (default 1) before each answer, as a USB device's answer waits for the next 1 ms frame, so
# that the lines come apart far enough to be stamped as they arrive. Builds a Release tree
# without sanitizers in build-bench/ (or $BUILD).
#
#   [LATENCY=MS] bench/verify.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
rounds=${1:-9}
latency=${LATENCY:-1}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wuxsim >/dev/null

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/wuxsim" --latency "$latency" --sector-out "$work/sector.bin" >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT /{print $2; exit}' "$work/sim.out")
[ -n "$port" ] || { echo "wuxsim printed no port" >&2; exit 1; }

# One wuxctl run: the whole run, and the span from the line $1 to the line $2 (the last time
# each is seen), stamped as the lines arrive.
run() {
  local from=$1 to=$2 start="" end="" line t0 t1
  shift 2
  t0=$EPOCHREALTIME
  while IFS= read -r line; do
    [ "$line" = "$from" ] && start=$EPOCHREALTIME
    [ "$line" = "$to" ] && end=$EPOCHREALTIME
  done < <("$build/cli/wuxctl" --port "$port" "$@" 2>/dev/null)
  t1=$EPOCHREALTIME
  [ -n "$start" ] && [ -n "$end" ] || { echo "wuxctl $* failed" >&2; exit 1; }
  awk -v a="$start" -v b="$end" -v c="$t0" -v d="$t1" 'BEGIN { printf "%.4f %.4f\n", b - a, d - c }'
}

best() { sort -g | head -1; }

best() { sort -g | head -1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

readback=(); plain=(); verified=(); plain_runs=(); verified_runs=(); tail_spans=()
for i in $(seq "$rounds"); do
  read -r span _ < <(run "Checking current settings..." "Current settings available" read)
  readback+=("$span"); sleep 0.3
  read -r span total < <(run "Starting update..." "Update completed successfully!" \
    write --ssid1 "Bench-$i" --no-verify)
  plain+=("$span"); plain_runs+=("$total"); sleep 0.3
  read -r span total < <(run "Starting update..." \
    "Verified: the device holds the settings sent" write --ssid1 "Bench-v$i")
  verified+=("$span"); verified_runs+=("$total"); sleep 0.3
  read -r span _ < <(run "Update completed successfully!" \
    "Verified: the device holds the settings sent" write --ssid1 "Bench-t$i")
  tail_spans+=("$span"); sleep 0.3
done

row() {  # label, then the values: best and median
  local b m
  b=$(printf '%s\n' "${@:2}" | best)
  m=$(printf '%s\n' "${@:2}" | median)
  printf '  %-36s %8.4f s %8.4f s\n' "$1" "$b" "$m"
}
printf 'settings write with and without verify, %d rounds, simulator latency %s ms\n' "$rounds" "$latency"
printf '  %-36s %10s %10s\n' "" "best" "median"
row "read-back alone (9 blocks)" "${readback[@]}"
row "write --no-verify: upload" "${plain[@]}"
row "write: upload, read-back, compare" "${verified[@]}"
row "write: completed -> verified" "${tail_spans[@]}"
row "write --no-verify: whole run" "${plain_runs[@]}"
row "write: whole run" "${verified_runs[@]}"
rb=$(printf '%s\n' "${readback[@]}" | median)
extra=$(printf '%s\n' "${tail_spans[@]}" | median)
printf '  verify adds (completed -> verified)  %8.4f s  (target <= one read-back, %.4f s; medians)\n' \
  "$extra" "$rb"
