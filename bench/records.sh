#!/usr/bin/env bash
# The service records on SQLite: the cost of storing one record at the end of a job (goal at
# most 5 ms), and two questions over 1,000,000 records, `wuxctl records --imei X` and
# `wuxctl records --since yesterday --outcome failed` (goal at most 50 ms each, the whole wuxctl
# run). Prints the best, median and worst of each. Builds a Release tree without sanitizers in
# build-bench/ (or $BUILD); the million-record database is kept in $WORK (default a temporary
# folder) so that a second run can skip filling it.
#
#   bench/records.sh [records] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
count=${1:-1000000}
rounds=${2:-9}

tools/ensure-packages.sh libqt6sql6-sqlite
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWUX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 wuxctl wux_records_bench >/dev/null

work=${WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
export XDG_DATA_HOME=$work/data
bench=$build/bench/wux_records_bench

echo "Storing one record (RecordKeeper::Store on SQLite, synced to disk), 500 records:"
rm -f "$work/store.sqlite"*
read -r best median worst < <("$bench" store "sqlite:$work/store.sqlite" 500)
echo "  best $best ms, median $median ms, worst $worst ms"

db=$work/million-$count.sqlite
if [ ! -s "$db.imei" ]; then
  echo "Filling $db with $count records..."
  rm -f "$db"*
  t0=$EPOCHREALTIME
  "$bench" fill "sqlite:$db" "$count" >"$db.imei"
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "  %.1f s\n", b - a }'
fi
imei=$(cat "$db.imei")

# Best, median and worst wall time of a wuxctl run, in ms; its output goes to $work/out.
time_wuxctl() {
  local times=() t0 t1
  for _ in $(seq "$rounds"); do
    t0=$EPOCHREALTIME
    "$build/cli/wuxctl" "$@" >"$work/out"
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
    printf "  best %s ms, median %s ms, worst %s ms", t[1], t[int((NR + 1) / 2)], t[NR] }'
  echo ", $(wc -l <"$work/out") lines"
}

echo "wuxctl records --imei $imei over $count records:"
time_wuxctl records --imei "$imei" --records "sqlite:$db"
echo "wuxctl records --since yesterday --outcome failed over $count records:"
time_wuxctl records --since yesterday --outcome failed --records "sqlite:$db"
echo "wuxctl --version (the floor: starting the program):"
time_wuxctl --version
