# What the USB scenarios share, sourced in the guest before the scenario (bash, as root).
#
# System:    start_udev [RULE_FILE]; start_modemmanager
# Gadgets:   usb_modules [UDCS]; gadget_add NAME [--vid V] [--pid P] [--serial S] [--acm N];
#            gadget_attach NAME [UDC]; gadget_detach NAME; gadget_gs NAME [N]; gadget_host_tty NAME
# Programs:  sim_start NAME ARGS; sim_stop NAME; sim_port NAME; run_job NAME CMD... (status,
#            stdout, stderr and time kept; wuxctl and wuxsim are the build's); run_job_bg NAME
#            CMD...; wait_job NAME; restart_command NAME [HOLD_NODE]; tty_rate NODE [--set N]
# Checks:    fail MESSAGE; check TEST MESSAGE; expect_status N NAME; expect_out NAME TEXT;
#            expect_no_out NAME TEXT; same_file A B WHAT; wait_for PATH SECONDS; wait_gone PATH
#            SECONDS; wait_log NAME TEXT SECONDS; figure NAME VALUE (a measured figure)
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

# Waits are bounded by the clock, not by a count of tries: a guest under software emulation
# runs each try slowly. until_s SECONDS sets the bound; in_time says whether it is still ahead.
until_s() { WUX_UNTIL=$((${EPOCHREALTIME/./} + $1 * 1000000)); }
in_time() { [ "${EPOCHREALTIME/./}" -lt "$WUX_UNTIL" ]; }

wait_for() {
  local path=$1 seconds=${2:-10}
  until_s "$seconds"
  while in_time; do
    [ -e "$path" ] && return 0
    sleep 0.05
  done
  fail "$path did not appear within $seconds s"
}

wait_gone() {
  local path=$1 seconds=${2:-10}
  until_s "$seconds"
  while in_time; do
    [ -e "$path" ] || return 0
    sleep 0.05
  done
  fail "$path was still there after $seconds s"
}

# Loads the USB host and gadget drivers; UDCS dummy controllers (default 1): dummy_udc.0 ...
# Full speed, as the trackers are: 64-byte packets.
usb_modules() {
  local udcs=${1:-1} m
  modprobe dummy_hcd num="$udcs" is_high_speed=0 || fail "cannot load dummy_hcd"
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
  echo "$udc" >"$WORK/$1.udc"
}

gadget_detach() {
  echo "" >"$GADGETS/$1/UDC" || fail "cannot unbind gadget $1"
}

# gadget_host_tty NAME [FUNCTION [SECONDS]]: the host side's /dev/ttyACMn of the gadget's ACM
# function FUNCTION (default 0), found by the gadget's serial number and the function's
# interface, waiting up to SECONDS (default 10) for it.
gadget_host_tty() {
  local name=$1 function=${2:-0} seconds=${3:-10} serial t
  serial=$(cat "$GADGETS/$name/strings/0x409/serialnumber")
  until_s "$seconds"
  while in_time; do
    for t in /sys/class/tty/ttyACM*; do
      [ -e "$t/device/../serial" ] || continue
      [ "$(cat "$t/device/../serial")" = "$serial" ] || continue
      # Each ACM function has two interfaces; the node hangs off the first.
      [ "$((10#$(cat "$t/device/bInterfaceNumber")))" = "$((2 * function))" ] || continue
      [ -e "/dev/${t##*/}" ] && echo "/dev/${t##*/}" && return 0
    done
    sleep 0.05
  done
  fail "gadget $name gave no host tty for its ACM function $function within $seconds s"
}

# restart_command NAME [HOLD_NODE]: a command for wuxsim --restart-command that takes gadget NAME
# off the bus for a second and puts it back, as a tracker restarting after its firmware. With
# HOLD_NODE a process opens that node first and keeps it open (as a program that has not let go
# of the port), so the kernel gives the device another name when it comes back.
restart_command() {
  local name=$1 hold=$2 script=$WORK/restart-$1.sh
  {
    echo "# wuxsim's restart command for gadget $name"
    [ -n "$hold" ] && echo "sleep 600 <>$hold >/dev/null 2>&1 &"
    echo "echo restart: gadget $name leaves the bus"
    echo "echo '' >$GADGETS/$name/UDC || exit 1"
    echo "sleep 1"
    echo "echo restart: gadget $name comes back"
    # The controller it was attached to (gadget_attach may come after this).
    echo "cat $WORK/$name.udc >$GADGETS/$name/UDC"
  } >"$script"
  echo "sh $script"
}

# The firmware's 5 trailer bytes as the hex text of devicedata/firmware/vN.trailer.
trailer_hex() { od -An -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }

# figure NAME VALUE: a measured figure, one line the harness's log can be searched for.
figure() { echo "FIGURE $WUX_NAME $1 $2"; }

# start_udev [RULE_FILE]: udevd with the system's rules, and RULE_FILE among them (in
# /run/udev/rules.d, where a rule of the same name overrides the package's).
start_udev() {
  local udevd=/lib/systemd/systemd-udevd
  [ -x "$udevd" ] || fail "systemd-udevd is missing (package udev)"
  mkdir -p /run/udev/rules.d
  [ -n "$1" ] && cp "$1" /run/udev/rules.d/
  "$udevd" --daemon --resolve-names=never >"$WORK/udevd.log" 2>&1 || fail "udevd did not start"
  udevadm trigger --action=add >/dev/null 2>&1
  udevadm settle --timeout=30 || note "udevadm settle timed out"
}

# start_modemmanager: the system bus and ModemManager with its debug log in $WORK/mm.log.
start_modemmanager() {
  command -v ModemManager >/dev/null || fail "ModemManager is missing (package modemmanager)"
  mkdir -p /run/dbus
  dbus-daemon --system --fork --nopidfile >"$WORK/dbus.log" 2>&1 || fail "dbus-daemon did not start"
  # Without a log file it logs through syslog, which falls back to the console here.
  ModemManager --debug --log-file="$WORK/mm.log" >>"$WORK/mm.log" 2>&1 &
  until_s 60
  while in_time; do
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.ModemManager1 >/dev/null 2>&1 &&
      return 0
    sleep 0.1
  done
  fail "ModemManager did not come on the system bus within 60 s"
}

wuxctl() { "$WUXCTL" "$@"; }

# sim_start NAME ARGS...: wuxsim ARGS --verbose in the background; its stdout in $WORK/NAME.out,
# its log in $WORK/NAME.log. Waits for its PORT line.
sim_start() {
  local name=$1
  shift
  "$WUXSIM" --verbose "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  SIM_PID[$name]=$!
  until_s 10
  while in_time; do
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
  local name=$1 text=$2 seconds=${3:-10}
  until_s "$seconds"
  while in_time; do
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
  [ "$1" = wuxctl ] && set -- "$WUXCTL" "${@:2}"
  [ "$1" = wuxsim ] && set -- "$WUXSIM" "${@:2}"
  start=$(date +%s.%N)
  timeout -k 5 300 "$@" >"$WORK/$name.stdout" 2>"$WORK/$name.stderr"
  status=$?
  end=$(date +%s.%N)
  echo "$status" >"$WORK/$name.status"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", b - a }' >"$WORK/$name.seconds"
  note "$name: status $status in $(cat "$WORK/$name.seconds") s: ${*/#$WUX_BUILD\//}"
  return 0
}

# run_job_bg NAME CMD...: run_job in the background; wait_job NAME waits for it (bounded as
# run_job is).
declare -A JOB_PID
run_job_bg() {
  run_job "$@" &
  JOB_PID[$1]=$!
}

wait_job() {
  wait "${JOB_PID[$1]}"
  unset "JOB_PID[$1]"
}

# The rate (bit/s) the driver of NODE holds now, read with TCGETS2 (a tty's rate is reset when
# the last holder closes it, so read it while the tool holds the port).
# tty_rate NODE --set N asks for N bit/s and prints the rate the driver kept.
tty_rate() { python3 "$WUX_SOURCE/tests/usb/guest/tty_rate.py" "$@"; }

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

# station_flash_return BACK: wuxctl station --flash on a tracker that starts on /dev/ttyACM0,
# restarts after its firmware and comes back on BACK (/dev/ttyACM0 again, or /dev/ttyACM1 while
# a program still holds /dev/ttyACM0 open). Checks that it was flashed once, came back there,
# holds the settings written after its restart, and that the station and its journal
# ($WORK/journal.jsonl) say where it came back.
station_flash_return() {
  local back=$1 acm=/dev/ttyACM0 restart
  gadget_add trk
  if [ "$back" = "$acm" ]; then
    restart=(--restart-command "$(restart_command trk)")
  else
    restart=(--restart-watch "$back" --restart-command "$(restart_command trk "$acm")")
  fi
  sim_start dev --tty "$(gadget_gs trk)" --watch-open "$acm" "${restart[@]}" \
    --sector-out "$WORK/sector.bin" --firmware-out "$WORK/fw.bin"
  gadget_attach trk
  check '[ "$(gadget_host_tty trk)" = "$acm" ]' "the tracker starts on $acm"
  run_job station wuxctl station --ports '/dev/ttyACM*' --flash --ssid1 Bench --pass1 bench-pass-1 \
    --count 1 --journal "$WORK/journal.jsonl"
  check '[ "$(grep -c "restarting after the firmware" "$WORK/dev.log")" = 1 ]' \
    "the device restarted once (flashed once)"
  check '[ "$(gadget_host_tty trk)" = "$back" ]' "the tracker came back on $back"
  same_file "$WORK/fw.bin" "$FIRMWARE/v5.bin" "the image the device received"
  expect_status 0 station
  expect_out station "1 ok, 0 failed"
  check 'grep -qa bench-pass-1 "$WORK/sector.bin"' \
    "the device holds the settings written after its restart"
  expect_out station "back on $back"
  check 'grep -q "\"steps\": \[[^]]*\"reconnect\", \"read\", \"write\", \"verify\"\]" "$WORK/journal.jsonl"' \
    "the journal has the job reconnect, read, write and verify after the firmware"
}
