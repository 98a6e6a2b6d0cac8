# usb-harness: time-limit 240
# ModemManager running (with udevd and the system bus) and no rule of ours: it probes the new
# cdc_acm port with AT commands, which the device sees on its line. This is what the package's
# udev rule is for (modemmanager-with-rule).
#
# Debian 12's ModemManager (1.20, strict filter) leaves a bare ACM port alone unless something
# marks the device as a modem: its own rules do so for known modems, older versions and other
# policies probe every ACM port. The port is marked here (ID_MM_DEVICE_PROCESS) to stand for
# that ModemManager.
cat >"$WORK/70-probe-as-modem.rules" <<'RULE'
SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1209", ATTR{idProduct}=="0001", ENV{ID_MM_DEVICE_PROCESS}="1"
SUBSYSTEM=="tty", ATTRS{idVendor}=="1209", ATTRS{idProduct}=="0001", ENV{ID_MM_DEVICE_PROCESS}="1"
RULE
start_udev "$WORK/70-probe-as-modem.rules"
start_modemmanager
gadget_add trk
# The device is ready before it is plugged in: ModemManager opens the port soon after it appears.
sim_start dev --tty "$(gadget_gs trk)" --watch-open /dev/ttyACM0
gadget_attach trk
check '[ "$(gadget_host_tty trk)" = /dev/ttyACM0 ]' "the tracker is on /dev/ttyACM0"
wait_log dev 'AT\x0D' 90
check 'grep -q "host opened the port" "$WORK/dev.log"' "the device saw ModemManager open the port"
note "the device saw: $(grep -m 1 'AT\\x0D' "$WORK/dev.log")"
