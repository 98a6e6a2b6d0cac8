# What the USB scenarios share, sourced in the guest before the scenario (bash, as root).
#
# Gadgets:   usb_modules [UDCS]; gadget_add NAME [--vid V] [--pid P] [--serial S] [--acm N];
#            gadget_attach NAME [UDC]; gadget_detach NAME; gadget_gs NAME [N]; gadget_host_tty NAME
# Programs:  wuxctl ARGS (the build's, as a command); sim_start NAME ARGS; sim_stop NAME;
#            sim_log NAME (its --verbose log); run_job NAME CMD... (status, stdout, stderr kept)
# Checks:    fail MESSAGE; check TEST MESSAGE; expect_status N NAME; expect_out NAME TEXT;
#            expect_no_out NAME TEXT; wait_for PATH SECONDS; wait_log NAME TEXT SECONDS
# Every file goes to $WORK (/tmp/wux); a failing scenario prints all of them on the console.

WORK=/tmp/wux
mkdir -p "$WORK"
WUXCTL=$WUX_BUILD/cli/wuxctl
WUXSIM=$WUX_BUILD/sim/wuxsim
GADGETS=/sys/kernel/config/usb_gadget
# The simulator's firmware images, to compare what a device received with what the tool carries.
FIRMWARE=$WUX_SOURCE/devicedata/firmware
declare -A SIM_PID

note() { echo "[$(cut -d' ' -f1 /proc/uptime)] $*"; }

fail() {
  note "FAIL: $*"
  exit 1
}

check() {
  # check 'TEST' 'what it means': TEST is evaluated by the shell.
  eval "$1" || fail "$2 (failed: $1)"
}

wux_dump() {
  local status=$?
  for pid in "${SIM_PID[@]}"; do kill "$pid" 2>/dev/null; done
  jobs -p | xargs -r kill 2>/dev/null
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for f in "$WORK"/*; do
      [ -f "$f" ] || continue
      case "$f" in *.bin | *.trailer) continue ;; esac
      echo "----- $f"
      tail -c 6000 "$f" | cat -v
    done
    echo "----- dmesg (last lines)"
    dmesg | tail -n 40
  fi
  exit "$status"
}
trap wux_dump EXIT

wait_for() {
  local path=$1 seconds=${2:-10} i
  for ((i = 0; i < seconds * 20; i++)); do
    [ -e "$path" ] && return 0
    sleep 0.05
  done
  fail "$path did not appear within $seconds s"
}

wait_gone() {
  local path=$1 seconds=${2:-10} i
  for ((i = 0; i < seconds * 20; i++)); do
    [ -e "$path" ] || return 0
    sleep 0.05
  done
  fail "$path was still there after $seconds s"
}

# Loads the USB host and gadget drivers; UDCS dummy controllers (default 1): dummy_udc.0 ...
usb_modules() {
  local udcs=${1:-1} m
  modprobe dummy_hcd num="$udcs" || fail "cannot load dummy_hcd"
  for m in libcomposite usb_f_acm cdc_acm; do modprobe "$m" || fail "cannot load $m"; done
  wait_for /sys/class/udc/dummy_udc.0 10
}

# gadget_add NAME [--vid 1209] [--pid 0001] [--serial WUX-NAME] [--acm N]: a composite gadget with
# N ACM functions (default 1), not yet attached.
gadget_add() {
  local name=$1 vid=1209 pid=0001 serial="WUX-$1" acm=1 g i
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --vid) vid=$2 ;;
      --pid) pid=$2 ;;
      --serial) serial=$2 ;;
      --acm) acm=$2 ;;
      *) fail "gadget_add: unknown option $1" ;;
    esac
    shift 2
  done
  [ -d "$GADGETS" ] || usb_modules
  g=$GADGETS/$name
  mkdir "$g" || fail "cannot make gadget $name"
  echo "0x$vid" >"$g/idVendor"
  echo "0x$pid" >"$g/idProduct"
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409"
  echo "$serial" >"$g/strings/0x409/serialnumber"
  echo "Wux test" >"$g/strings/0x409/manufacturer"
  echo "Tracker $name" >"$g/strings/0x409/product"
  echo "ACM" >"$g/configs/c.1/strings/0x409/configuration"
  for ((i = 0; i < acm; i++)); do
    mkdir "$g/functions/acm.$i" || fail "cannot make ACM function $i of $name"
    ln -s "$g/functions/acm.$i" "$g/configs/c.1/"
  done
}

# The gadget side's tty of the gadget's Nth ACM function (default 0): /dev/ttyGSn.
gadget_gs() {
  echo "/dev/ttyGS$(cat "$GADGETS/$1/functions/acm.${2:-0}/port_num")"
}

gadget_attach() {
  local udc=${2:-dummy_udc.0}
  echo "$udc" >"$GADGETS/$1/UDC" || fail "cannot bind gadget $1 to $udc"
}

gadget_detach() {
  echo "" >"$GADGETS/$1/UDC" || fail "cannot unbind gadget $1"
}

# The host side's /dev/ttyACMn nodes of the gadget (by its serial number), one a line, waiting up
# to SECONDS (default 10) for COUNT of them (default 1).
gadget_host_tty() {
  local name=$1 count=${2:-1} seconds=${3:-10} serial i t found
  serial=$(cat "$GADGETS/$name/strings/0x409/serialnumber")
  for ((i = 0; i < seconds * 20; i++)); do
    found=()
    for t in /sys/class/tty/ttyACM*; do
      [ -e "$t/device/../serial" ] || continue
      [ "$(cat "$t/device/../serial")" = "$serial" ] && [ -e "/dev/${t##*/}" ] &&
        found+=("/dev/${t##*/}")
    done
    if [ "${#found[@]}" -ge "$count" ]; then
      printf '%s\n' "${found[@]}"
      return 0
    fi
    sleep 0.05
  done
  fail "gadget $name gave no $count host tty within $seconds s"
}

wuxctl() { "$WUXCTL" "$@"; }

# sim_start NAME ARGS...: wuxsim ARGS --verbose in the background; its stdout in $WORK/NAME.out,
# its log in $WORK/NAME.log. Waits for its PORT line.
sim_start() {
  local name=$1 i
  shift
  "$WUXSIM" --verbose "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  SIM_PID[$name]=$!
  for ((i = 0; i < 200; i++)); do
    grep -q '^PORT ' "$WORK/$name.out" 2>/dev/null && return 0
    kill -0 "${SIM_PID[$name]}" 2>/dev/null || fail "wuxsim $name exited at its start"
    sleep 0.05
  done
  fail "wuxsim $name printed no PORT line within 10 s"
}

sim_port() { sed -n 's/^PORT //p' "$WORK/$1.out" | tail -n 1; }

sim_stop() {
  local pid=${SIM_PID[$1]}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "SIM_PID[$1]"
}

sim_log() { cat "$WORK/$1.log"; }

wait_log() {
  local name=$1 text=$2 seconds=${3:-10} i
  for ((i = 0; i < seconds * 20; i++)); do
    grep -qF -- "$text" "$WORK/$name.log" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the log of $name never said \"$text\" within $seconds s"
}

# run_job NAME CMD...: runs CMD with a bound of 300 s; $WORK/NAME.stdout, .stderr and .status,
# and the time it took in $WORK/NAME.seconds.
run_job() {
  local name=$1 start end status
  shift
  start=$(date +%s.%N)
  timeout -k 5 300 "$@" >"$WORK/$name.stdout" 2>"$WORK/$name.stderr"
  status=$?
  end=$(date +%s.%N)
  echo "$status" >"$WORK/$name.status"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", b - a }' >"$WORK/$name.seconds"
  note "$name: status $status in $(cat "$WORK/$name.seconds") s: $*"
  return 0
}

expect_status() {
  local got
  got=$(cat "$WORK/$2.status")
  [ "$got" = "$1" ] || fail "$2 ended with status $got, not $1"
}

# expect_out NAME TEXT: TEXT in NAME's standard output or error.
expect_out() {
  cat "$WORK/$1.stdout" "$WORK/$1.stderr" | grep -qF -- "$2" ||
    fail "$1 never said \"$2\""
}

expect_no_out() {
  if cat "$WORK/$1.stdout" "$WORK/$1.stderr" | grep -qF -- "$2"; then
    fail "$1 said \"$2\""
  fi
}

# same_file A B WHAT
same_file() {
  cmp -s "$1" "$2" || fail "$3: $1 and $2 differ"
}
