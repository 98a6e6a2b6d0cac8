#!/bin/bash
# Stage two of the USB test guest: PID 1 on the overlay of the host's root file system. Mounts
# what a Debian system has, runs the scenario named on the kernel command line with
# guest/lib.sh, prints "WUX-USB-RESULT: <status>" on the console and powers the guest off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
for a in $(</proc/cmdline); do
  case "$a" in
    wux.scenario=*) WUX_SCENARIO=${a#wux.scenario=} ;;
    wux.build=*) WUX_BUILD=${a#wux.build=} ;;
    wux.source=*) WUX_SOURCE=${a#wux.source=} ;;
    wux.name=*) WUX_NAME=${a#wux.name=} ;;
  esac
done
export WUX_SCENARIO WUX_BUILD WUX_SOURCE WUX_NAME
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
# The guest's own /tmp, /run and /var/tmp; a source or build tree that lives in one of them on
# the host (a CI clone in /tmp) is put back at its path, read-only, from the host's view.
mkdir -p /.host
mount --bind / /.host
mount -o remount,bind,ro /.host
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/tmp
for tree in "$WUX_SOURCE" "$WUX_BUILD"; do
  case "$tree" in
    /tmp/* | /run/* | /var/tmp/*)
      mountpoint -q "$tree" && continue
      mkdir -p "$tree"
      mount --bind "/.host$tree" "$tree" && mount -o remount,bind,ro "$tree"
      ;;
  esac
done
# The host need not have kmod: busybox's modprobe reads the kept modules' modules.dep.
modprobe() { /bin/busybox modprobe "$@"; }
export -f modprobe
modprobe configfs
mount -t configfs configfs /sys/kernel/config
hostname wux-usb-guest
exec </dev/null >/dev/console 2>&1

# As ./test runs the programs.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$WUX_SOURCE/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
export XDG_DATA_HOME=/tmp/data XDG_CONFIG_HOME=/tmp/config HOME=/root
unset XDG_RUNTIME_DIR WUX_RECORDS WUX_PORT

echo "guest: $(uname -r) up after $(cut -d' ' -f1 /proc/uptime) s; running $WUX_NAME"
cd /tmp
bash -c 'source "$WUX_SOURCE/tests/usb/guest/lib.sh" && source "$WUX_SCENARIO"'
status=$?
echo "guest: $WUX_NAME ended with status $status after $(cut -d' ' -f1 /proc/uptime) s"
echo "WUX-USB-RESULT: $status"
sync
echo o >/proc/sysrq-trigger
# The power-off takes the shared root file system away: wait without running a program.
while :; do :; done
