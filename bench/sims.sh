# Simulated devices for the station benches, sourced by bench/station.sh and
# bench/station-window.sh after they have set $build (the Release tree) and $work (a scratch
# folder). Every simulator started is stopped again when the script ends.
pids=()
# SIGTERM, and SIGKILL for any simulator still there 5 s later: the wait has a bound.
stop_sims() {
  local pid _
  [ ${#pids[@]} -gt 0 ] || return 0
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && break; done
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "wuxsim $pid did not stop within 5 s of SIGTERM; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_sims
  rm -rf "$work"
}
trap cleanup EXIT

# The image every device must hold after its firmware upload.
image=devicedata/firmware/v5.bin

# Starts $1 simulators behind $work/ports/ttyB1..N with $2 ms of latency (the rest: extra
# options for each) and waits for their ports. Their logs go to $work/dev/errN.
start_sims() {
  local n=$1 latency=$2 i
  shift 2
  rm -rf "${work:?}/ports" "${work:?}/dev"
  mkdir -p "$work/ports" "$work/dev"
  for i in $(seq "$n"); do
    "$build/sim/wuxsim" --link "$work/ports/ttyB$i" --imei "35693803564$(printf %04d "$i")" \
      --latency "$latency" --firmware-out "$work/dev/fw$i.bin" \
      --sector-out "$work/dev/sector$i.bin" "$@" >"$work/dev/out$i" 2>"$work/dev/err$i" &
    pids+=($!)
  done
  for i in $(seq "$n"); do
    for _ in $(seq 250); do grep -q '^PORT ' "$work/dev/out$i" 2>/dev/null && break; sleep 0.02; done
  done
}

# Fails the bench unless each of the $1 devices holds the image and settings were saved.
check_sims() {
  local n=$1 i
  for i in $(seq "$n"); do
    cmp -s "$work/dev/fw$i.bin" "$image" || { echo "device $i holds a different image" >&2; exit 1; }
    [ -s "$work/dev/sector$i.bin" ] || { echo "device $i has no settings" >&2; exit 1; }
  done
}

# Prints how many of the $1 devices hold the image and had their settings saved, then how many
# hold the image and how many had their settings saved.
count_done() {
  local n=$1 i done=0 flashed=0 written=0 f s
  for i in $(seq "$n"); do
    f=0 s=0
    cmp -s "$work/dev/fw$i.bin" "$image" && f=1
    [ -s "$work/dev/sector$i.bin" ] && s=1
    flashed=$((flashed + f)) written=$((written + s)) done=$((done + (f & s)))
  done
  echo "$done $flashed $written"
}
