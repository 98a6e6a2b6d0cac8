#!/usr/bin/env bash
# wuxctl station servicing 1, 8, 32 and 64 simulated devices at once: firmware (the 114616-byte
# v5 image) plus a settings write with its verify on each, records in a fresh SQLite store.
# Every run of N devices is paired with a run of one device in the same round (the two take
# turns, fresh simulators each), so that both see the same load of the machine. For each count
# and latency (1 ms before every answer, then answering at once), the medians of the rounds:
#
#   wall        the station's whole run, start to end, and its ratio to the paired one device
#   µs/block    the station's processor time (user + system, wait4()) over the blocks the
#               devices took (the firmware's of each device that holds the image, the
#               settings' of each that saved them), and its ratio to the paired one device's
#   failed      jobs that did not end ok (from the devices' own saved image and sector), summed
#               over the rounds; and runs that did not end within their bound
#   cores       the station's processor time over its wall time: how many cores it kept busy
#
# Every run is bounded (120 s + 2 s a device; then SIGINT, and SIGKILL 15 s later), and a run
# with failures is counted, not fatal. A device the station calls ok that does not hold the
# image and the settings is reported as it is found and makes the exit status 1. Builds a Release
# tree without sanitizers in build-bench/ (or $BUILD).
#
#   bench/station.sh [rounds] [counts...]      (default: 3 rounds of 1 8 32 64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
rounds=${1:-3}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 32 64)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j4 wuxctl wuxsim wux_cpu_time >/dev/null

work=$(mktemp -d)
# shellcheck source=bench/sims.sh
. bench/sims.sh
# The station neither reads nor writes the user's settings and records.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
unset WUX_RECORDS

# What the machine allows: a simulator holds a pseudo-terminal and the station opens its other
# side; each takes open files (the station about 4 a device).
largest=$(printf '%s\n' "${counts[@]}" | sort -n | tail -1)
files=$(ulimit -n)
ptys=$(cat /proc/sys/kernel/pty/max 2>/dev/null || echo 0)
ptys_used=$(cat /proc/sys/kernel/pty/nr 2>/dev/null || echo 0)
echo "this machine: $(nproc) processors, open files per process (ulimit -n) $files," \
  "pseudo-terminals $ptys (/proc/sys/kernel/pty/max; $ptys_used in use), load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$files" != unlimited ] && [ $((largest * 4 + 64)) -gt "$files" ]; then
  echo "$largest devices need about $((largest * 4 + 64)) open files; ulimit -n allows $files" >&2
  exit 2
fi
if [ $((ptys_used + largest + 8)) -gt "$ptys" ]; then
  echo "$largest devices need $largest pseudo-terminals; $ptys_used of $ptys are in use" >&2
  exit 2
fi

plan=(--ports "$work/ports/ttyB*" --flash --ssid1 Bench-Net --pass1 bench-password)

# The blocks one device is sent: counted once from a simulator's log of every package.
start_sims 1 0 --verbose
timeout -s INT -k 15 120 "$build/cli/wuxctl" station "${plan[@]}" --count 1 --records none \
  >"$work/calibrate.out" 2>&1 || { cat "$work/calibrate.out" >&2; echo "the station failed" >&2; exit 1; }
stop_sims
check_sims 1
blocks_per_device=$(grep -c ' rx .*| \(firmware\|settings\) block ' "$work/dev/err1" || true)
firmware_blocks=$(grep -c ' rx .*| firmware block ' "$work/dev/err1" || true)
[ "$firmware_blocks" -gt 0 ] || { echo "no blocks in the simulator's log" >&2; exit 1; }
settings_blocks=$((blocks_per_device - firmware_blocks))

# One run of $1 devices at $2 ms; prints "wall cpu blocks failed timed-out".
station_round() {
  local n=$1 latency=$2 t0 t1 status=0 cpu ok flashed written said timed=0
  rm -rf "$work/records.sqlite"*
  start_sims "$n" "$latency"
  t0=$EPOCHREALTIME
  "$build/bench/wux_cpu_time" timeout -s INT -k 15 $((120 + 2 * n)) "$build/cli/wuxctl" station \
    "${plan[@]}" --count "$n" --records "sqlite:$work/records.sqlite" >"$work/station.out" 2>&1 ||
    status=$?
  t1=$EPOCHREALTIME
  stop_sims
  # timeout's own status: 124 when the bound passed, 137 when SIGKILL had to follow.
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then timed=1; fi
  cpu=$(sed -n 's/^cpu_s \([0-9.]*\) status.*/\1/p' "$work/station.out")
  read -r ok flashed written < <(count_done "$n")
  said=$(sed -n 's/^\([0-9]*\) ok, [0-9]* failed, [0-9]* interrupted$/\1/p' "$work/station.out" | tail -1)
  if [ -n "$said" ] && [ "$said" -gt "$ok" ]; then
    echo "  $n devices at $latency ms: the station says $said ok, $ok devices hold the image" \
      "and the settings" >&2
    touch "$work/false-ok"
  fi
  if [ "$ok" -lt "$n" ]; then
    cp "$work/station.out" "$work/failed-$n-$latency.out"
  fi
  awk -v a="$t0" -v b="$t1" -v c="${cpu:-0}" -v ok="$ok" -v n="$n" -v t="$timed" \
    -v bl=$((flashed * firmware_blocks + written * settings_blocks)) \
    'BEGIN { printf "%.3f %.4f %d %d %d\n", b - a, c, bl, n - ok, t }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (!NR) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Processor time a block in µs: $1 cpu seconds over $2 blocks.
per_block() { awk -v c="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", c / b * 1e6; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

echo "a device is sent $blocks_per_device blocks; $rounds rounds, each count paired with one" \
  "device in the same round; medians of the rounds"
for latency in 1 0; do
  echo "latency ${latency} ms per answer:"
  printf '  %-8s %-8s %-8s %-7s %-9s %-9s %-7s %-11s %-9s %s\n' devices "wall s" "one s" ratio \
    "µs/block" "one µs/bl" ratio failed "timed out" cores
  for n in "${counts[@]}"; do
    : >"$work/figures"
    for r in $(seq "$rounds"); do
      if [ "$n" = 1 ]; then
        read -r w c bl f t < <(station_round 1 "$latency")
        read -r w1 c1 bl1 <<<"$w $c $bl"
      elif [ $((r % 2)) = 1 ]; then
        read -r w1 c1 bl1 _ _ < <(station_round 1 "$latency")
        read -r w c bl f t < <(station_round "$n" "$latency")
      else
        read -r w c bl f t < <(station_round "$n" "$latency")
        read -r w1 c1 bl1 _ _ < <(station_round 1 "$latency")
      fi
      b=$(per_block "$c" "$bl") b1=$(per_block "$c1" "$bl1")
      cores=$(awk -v c="$c" -v w="$w" 'BEGIN { printf "%.2f", c / w }')
      echo "$w $w1 $(ratio "$w" "$w1") $b $b1 $(ratio "$b" "$b1") $f $t $cores" >>"$work/figures"
    done
    col() { awk -v c="$1" '$c != "-" { print $c }' "$work/figures" | median; }
    sum() { awk -v c="$1" '{ s += $c } END { print s + 0 }' "$work/figures"; }
    printf '  %-8s %-8s %-8s %-7s %-9s %-9s %-7s %-11s %-9s %s\n' "$n" "$(col 1)" "$(col 2)" \
      "$(col 3)" "$(col 4)" "$(col 5)" "$(col 6)" "$(sum 7) of $((n * rounds))" "$(sum 8)" "$(col 9)"
  done
done
if ls "$work"/failed-*.out >/dev/null 2>&1; then
  echo "runs with failed jobs, the last of each kind (the station's own lines):"
  for f in "$work"/failed-*.out; do
    name=${f##*/failed-}
    echo "  ${name%.out} (devices-latency):"
    sed -n 's/.* FAILED: \(.*\) ([0-9.]* s)$/\1/p' "$f" | sed 's|'"$work"'/ports/||g' |
      cut -c1-150 | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /'
    grep -E '^[0-9]+ ok, ' "$f" | sed 's/^/    /' || echo "    (no summary line: the run was ended)"
  done
fi
[ ! -e "$work/false-ok" ]
