# usb-harness: ftdi
# usb-harness: host-sim --verbose
# A tracker behind a USB-serial bridge that cannot run 3686400 bit/s: QEMU's FT232B
# (-device usb-serial, ftdi_sio, /dev/ttyUSB0), with a wuxsim on the host side of its chardev.
# The driver keeps another rate, so the port must fail to open (exit 1) and say which rate it
# kept, rather than report "COM Port opened" and wait for an identification that cannot come.
modprobe xhci_pci || fail "cannot load xhci_pci"
modprobe ftdi_sio || fail "cannot load ftdi_sio"
wait_for /dev/ttyUSB0 30
check '[ "$(readlink -f /sys/class/tty/ttyUSB0/device/driver)" = /sys/bus/usb-serial/drivers/ftdi_sio ]' \
  "ftdi_sio drives /dev/ttyUSB0"
kept=$(tty_rate /dev/ttyUSB0 --set 3686400)
note "ftdi_sio keeps $kept bit/s when asked for 3686400"
check '[ "$kept" != 3686400 ]' "the FT232B cannot run 3686400 bit/s"
run_job read wuxctl --port /dev/ttyUSB0 read
expect_status 1 read
expect_no_out read "COM Port opened"
expect_out read "bit/s"
expect_out read "$kept"
