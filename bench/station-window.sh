#!/usr/bin/env bash
# The station window beside the command line: eight simulated devices answering after 1 ms,
# each given the 114616-byte v5 firmware and one network (its verify included), once by
# `wuxctl station` and once by `wuxstation --start` (offscreen, or $QT_QPA_PLATFORM), fresh
# simulators for every run and the two tools taking turns. For each run: the wall time from
# the start of the tool to its end, the tool's processor time (user + system, wait4()) a block
# sent, and for the window the largest lateness of a 10-ms timer beside it while uploads run
# (WUX_LOOP_LATENESS_FILE), as measured and less the time the window waited for a processor
# (the machine's load). Prints every run and the medians. Every device's saved image and
# sector are checked after each run. Builds a Release tree without sanitizers in build-bench/
# (or $BUILD).
#
#   bench/station-window.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
rounds=${1:-5}
devices=8
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wuxsim wuxstation wux_cpu_time >/dev/null

work=$(mktemp -d)
# shellcheck source=bench/sims.sh
. bench/sims.sh
# Neither tool reads or writes the user's settings and records.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
unset WUX_RECORDS

plan=(--ports "$work/ports/ttyB*" --flash --ssid1 Bench-Net --pass1 bench-password)

# The blocks one device is sent: counted once from a simulator's log of every package.
start_sims 1 1 --verbose
"$build/cli/wuxctl" station "${plan[@]}" --count 1 --records none >"$work/calibrate.out" 2>&1 ||
  { cat "$work/calibrate.out" >&2; echo "the station failed" >&2; exit 1; }
stop_sims
check_sims 1
blocks_per_device=$(grep -c ' rx .*| \(firmware\|settings\) block ' "$work/dev/err1" || true)
firmware_blocks=$(grep -c ' rx .*| firmware block ' "$work/dev/err1" || true)
reads=$(grep -c ' rx .*| read ' "$work/dev/err1" || true)
[ "$blocks_per_device" -gt 0 ] || { echo "no blocks in the simulator's log" >&2; exit 1; }
blocks=$((blocks_per_device * devices))

# One run of $1 (ctl or window); prints "wall cpu lateness own-lateness".
run_tool() {
  local tool=$1 t0 t1 status cpu late=- own=-
  rm -rf "$work/records.sqlite"* "$work/late"
  start_sims "$devices" 1
  t0=$EPOCHREALTIME
  status=0
  if [ "$tool" = ctl ]; then
    "$build/bench/wux_cpu_time" "$build/cli/wuxctl" station "${plan[@]}" --count "$devices" \
      --records "sqlite:$work/records.sqlite" >"$work/run.out" 2>&1 || status=$?
  else
    WUX_LOOP_LATENESS_FILE=$work/late "$build/bench/wux_cpu_time" "$build/app/wuxstation" \
      --start "${plan[@]}" --count "$devices" --records "sqlite:$work/records.sqlite" \
      >"$work/run.out" 2>&1 || status=$?
  fi
  t1=$EPOCHREALTIME
  stop_sims
  [ "$status" = 0 ] || { cat "$work/run.out" >&2; echo "$tool ended with $status" >&2; exit 1; }
  check_sims "$devices"
  cpu=$(sed -n 's/^cpu_s \([0-9.]*\) status.*/\1/p' "$work/run.out")
  if [ "$tool" = window ]; then
    late=$(awk '$1 == "largest_uploading_ms" { printf "%.1f", $2 }' "$work/late")
    own=$(awk '$1 == "largest_uploading_own_ms" { printf "%.1f", $2 }' "$work/late")
  fi
  awk -v a="$t0" -v b="$t1" -v c="$cpu" -v n="$blocks" -v l="$late" -v o="$own" \
    'BEGIN { printf "%.3f %.1f %s %s\n", b - a, c / n * 1e6, l, o }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "$devices devices, 1 ms latency; a device is sent $blocks_per_device blocks ($firmware_blocks of" \
  "firmware) and asked $reads reads; $blocks blocks a run; $rounds rounds, the tools taking turns"
printf '  %-5s %-10s %-12s %-10s %-12s %s\n' round "wuxctl s" "wuxctl µs/bl" "window s" \
  "window µs/bl" "window late ms (own)"
: >"$work/figures"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then
    ctl=$(run_tool ctl)
    win=$(run_tool window)
  else
    win=$(run_tool window)
    ctl=$(run_tool ctl)
  fi
  read -r cw cc _ <<<"$ctl"
  read -r ww wc wl wo <<<"$win"
  echo "$cw $cc $ww $wc $wl $wo" >>"$work/figures"
  printf '  %-5s %-10s %-12s %-10s %-12s %s\n' "$r" "$cw" "$cc" "$ww" "$wc" "$wl ($wo)"
done

col() { awk -v c="$1" '{ print $c }' "$work/figures" | median; }
mcw=$(col 1) mcc=$(col 2) mww=$(col 3) mwc=$(col 4) mwl=$(col 5) mwo=$(col 6)
worst=$(awk '{ print $5 }' "$work/figures" | sort -n | tail -1)
worst_own=$(awk '{ print $6 }' "$work/figures" | sort -n | tail -1)
echo "medians:"
printf '  %-32s %-10s %-10s %-8s %s\n' "" wuxctl window ratio goal
printf '  %-32s %-10s %-10s %-8s %s\n' "wall time (s)" "$mcw" "$mww" \
  "$(awk -v a="$mww" -v b="$mcw" 'BEGIN { printf "%.2f", a / b }')" "≤ 1.1"
printf '  %-32s %-10s %-10s %-8s %s\n' "processor time a block (µs)" "$mcc" "$mwc" \
  "$(awk -v a="$mwc" -v b="$mcc" 'BEGIN { printf "%.2f", a / b }')" "≤ 1.3"
printf '  %-32s %-10s %-10s %-8s %s\n' "loop lateness in uploads (ms)" "" "$mwl" "" \
  "≤ 50 (largest of all runs: $worst)"
printf '  %-32s %-10s %-10s %-8s %s\n' "  less waiting for a processor" "" "$mwo" "" \
  "(largest of all runs: $worst_own)"
