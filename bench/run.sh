#!/usr/bin/env bash
# The firmware upload of the 114616-byte image (2389 blocks): wuxctl flash against wuxsim
# answering at once, beside a floor program that sends the same packages over the same kind of
# pseudo-terminal with nothing in between. Prints both times, their ratio and wuxctl's peak
# memory. Then the processor time a block costs in wuxctl and in the window (each job's whole
# processor time from wait4(), flash less read), and the window's first frame beside a bare Qt
# Widgets window's. The window runs on $QT_QPA_PLATFORM (offscreen unless set; xcb under Xvfb
# with DISPLAY set). Builds a Release tree without sanitizers in build-bench/ (or $BUILD).
#
#   bench/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
rounds=${1:-5}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wuxsim wux_floor wux_cpu_time wux_window_bench wux_bare_window >/dev/null
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/wuxsim" --firmware-version 5.2.0.17 --firmware-out "$work/fw.bin" \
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

# --- processor time a block: wuxctl and the window, each flash less read ---
blocks=2389
cpu_of() {  # the processor time of one job, in seconds; checks the uploaded image after a flash
  local out
  out=$("$build/bench/wux_cpu_time" "$@" 2>/dev/null) || { echo "$* failed" >&2; exit 1; }
  if [ -f "$work/fw.bin" ]; then
    cmp -s "$work/fw.bin" "$image" || { echo "the simulator holds a different image" >&2; exit 1; }
    rm -f "$work/fw.bin"
  fi
  sleep 0.3
  awk '/^cpu_s /{print $2}' <<<"$out"
}
ctl_read=(); ctl_flash=(); win_read=(); win_flash=(); win_upload=(); paints=()
for _ in $(seq "$rounds"); do
  ctl_read+=("$(cpu_of "$build/cli/wuxctl" --port "$port" read)")
  ctl_flash+=("$(cpu_of "$build/cli/wuxctl" --port "$port" flash)")
  win_read+=("$(cpu_of "$build/bench/wux_window_bench" read "$port")")
  out=$("$build/bench/wux_window_bench" flash "$port" 2>/dev/null) || { echo "window flash failed" >&2; exit 1; }
  cmp -s "$work/fw.bin" "$image" || { echo "the simulator holds a different image" >&2; exit 1; }
  rm -f "$work/fw.bin"; sleep 0.3
  win_upload+=("$(awk '/^window_upload_cpu_s /{print $2}' <<<"$out")")
  paints+=("$(awk '/^progress_paints /{print $2}' <<<"$out")")
  win_flash+=("$(cpu_of "$build/bench/wux_window_bench" flash "$port")")
done
per_block() { awk -v a="$1" -v b="$2" -v n="$blocks" 'BEGIN { printf "%.1f", (a - b) / n * 1e6 }'; }
ctl_block=$(per_block "$(printf '%s\n' "${ctl_flash[@]}" | best)" "$(printf '%s\n' "${ctl_read[@]}" | best)")
win_block=$(per_block "$(printf '%s\n' "${win_flash[@]}" | best)" "$(printf '%s\n' "${win_read[@]}" | best)")
win_inproc=$(awk -v a="$(printf '%s\n' "${win_upload[@]}" | best)" -v n="$blocks" 'BEGIN { printf "%.1f", a / n * 1e6 }')
printf 'processor time a block (whole job, flash less read), best of %d rounds, window on %s\n' "$rounds" "$QT_QPA_PLATFORM"
printf '  wuxctl                   %8s us\n' "$ctl_block"
printf '  window                   %8s us  (%s us measured inside the upload; %s progress paints)\n' \
  "$win_block" "$win_inproc" "$(printf '%s\n' "${paints[@]}" | sort -g | tail -1)"
printf '  ratio window/wuxctl      %8.2f  (target <= 1.3)\n' "$(awk -v a="$win_block" -v b="$ctl_block" 'BEGIN { print a / b }')"

# --- first frame: the window against a bare Qt Widgets window ---
frame_of() {
  WUX_BENCH_T0=$EPOCHREALTIME "$@" 2>/dev/null | awk '/^first_frame_s /{print $2}'
}
win_frames=(); bare_frames=(); controls_frames=()
for _ in $(seq "$rounds"); do
  bare_frames+=("$(frame_of "$build/bench/wux_bare_window")")
  controls_frames+=("$(frame_of "$build/bench/wux_bare_window" controls)")
  win_frames+=("$(frame_of "$build/bench/wux_window_bench" first-frame)")
done
bare_frame=$(printf '%s\n' "${bare_frames[@]}" | best)
controls_frame=$(printf '%s\n' "${controls_frames[@]}" | best)
win_frame=$(printf '%s\n' "${win_frames[@]}" | best)
printf 'first frame from the start of the program, best of %d rounds\n' "$rounds"
printf '  empty Qt Widgets window  %8.3f s\n' "$bare_frame"
printf '  same controls, defaults  %8.3f s\n' "$controls_frame"
printf '  the window               %8.3f s\n' "$win_frame"
printf '  ratio window/empty       %8.2f  (target <= 1.3)\n' "$(awk -v a="$win_frame" -v b="$bare_frame" 'BEGIN { print a / b }')"
printf '  ratio window/controls    %8.2f\n' "$(awk -v a="$win_frame" -v b="$controls_frame" 'BEGIN { print a / b }')"
