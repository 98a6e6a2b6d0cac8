#!/usr/bin/env bash
# The firmware upload of the 114616-byte image (2389 blocks): wuxctl flash against wuxsim
# answering at once, beside a floor program that sends the same packages over the same kind of
# pseudo-terminal with nothing in between. Prints both times, their ratio and wuxctl's peak
# memory. Builds a Release tree without sanitizers in build-bench/ (or $BUILD).
#
#   bench/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
rounds=${1:-5}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wuxsim wux_floor >/dev/null

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/wuxsim" --version 5.2.0.17 --firmware-out "$work/fw.bin" \
  >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT /{print $2; exit}' "$work/sim.out")
[ -n "$port" ] || { echo "wuxsim printed no port" >&2; exit 1; }

image=devicedata/firmware/v5.bin
trailer=devicedata/firmware/v5.trailer

# Upload phase of one wuxctl run: from "Starting update..." to "Update completed
# successfully!", stamped as the lines arrive; the whole run and the peak memory beside it.
ctl_round() {
  local start="" end="" line t0 t1
  t0=$EPOCHREALTIME
  while IFS= read -r line; do
    case "$line" in
      "Starting update...") start=$EPOCHREALTIME ;;
      "Update completed successfully!") end=$EPOCHREALTIME ;;
    esac
  done < <(/usr/bin/time -f '%M' -o "$work/rss" "$build/cli/wuxctl" --port "$port" flash 2>/dev/null)
  t1=$EPOCHREALTIME
  [ -n "$start" ] && [ -n "$end" ] || { echo "wuxctl flash failed" >&2; exit 1; }
  cmp -s "$work/fw.bin" "$image" || { echo "the simulator holds a different image" >&2; exit 1; }
  rm -f "$work/fw.bin"
  awk -v a="$start" -v b="$end" -v c="$t0" -v d="$t1" -v m="$(cat "$work/rss")" \
    'BEGIN { printf "%.4f %.4f %d\n", b - a, d - c, m }'
}

floor_round() {
  "$build/bench/wux_floor" "$port" "$image" "$trailer" | awk '/^floor_upload_s/{print $2}'
}

best() { sort -g | head -1; }

floor_times=(); ctl_times=(); ctl_totals=(); rss=0
# The simulator needs a moment to see one host go before the next one comes.
for _ in $(seq "$rounds"); do
  floor_times+=("$(floor_round)")
  sleep 0.3
  read -r up total kb < <(ctl_round)
  sleep 0.3
  ctl_times+=("$up"); ctl_totals+=("$total")
  [ "$kb" -gt "$rss" ] && rss=$kb
done

floor=$(printf '%s\n' "${floor_times[@]}" | best)
ctl=$(printf '%s\n' "${ctl_times[@]}" | best)
ctl_total=$(printf '%s\n' "${ctl_totals[@]}" | best)
printf 'firmware upload, 114616 bytes in 2389 blocks, best of %d rounds\n' "$rounds"
printf '  floor (bare program)     %8.3f s\n' "$floor"
printf '  wuxctl flash, upload     %8.3f s\n' "$ctl"
printf '  wuxctl flash, whole run  %8.3f s  (start, identification, read-back, upload, close)\n' "$ctl_total"
printf '  ratio upload/floor       %8.2f  (target <= 1.5)\n' "$(awk -v a="$ctl" -v b="$floor" 'BEGIN { print a / b }')"
printf '  wuxctl peak memory       %8d KiB\n' "$rss"
