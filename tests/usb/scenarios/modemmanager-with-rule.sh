# usb-harness: time-limit 240
# ModemManager running (with udevd and the system bus) and the package's udev rule, built for
# the gadget's USB id with packaging/udev/udev-rule.cmake: ModemManager logs that the device is
# blocklisted, the device sees no AT command, and read and flash pass.
cmake -DWUX_USB_IDS=1209:0001 -DOUT="$WORK/60-wux-tool.rules" \
  -P "$WUX_SOURCE/packaging/udev/udev-rule.cmake" || fail "the udev rule was not built"
start_udev "$WORK/60-wux-tool.rules"
start_modemmanager
acm=/dev/ttyACM0
gadget_add trk
sim_start dev --tty "$(gadget_gs trk)" --watch-open "$acm" --firmware-out "$WORK/fw.bin"
gadget_attach trk
check '[ "$(gadget_host_tty trk)" = "$acm" ]' "the tracker is on $acm"
udevadm settle --timeout=30
check 'udevadm info -q property -n "$acm" | grep -qx ID_MM_DEVICE_IGNORE=1' \
  "udev gave $acm ID_MM_DEVICE_IGNORE=1"
wait_log mm "(tty/${acm#/dev/}): port filtered: device is blocklisted" 60
run_job read wuxctl --port "$acm" read
expect_status 0 read
run_job flash wuxctl --port "$acm" flash
expect_status 0 flash
same_file "$WORK/fw.bin" "$FIRMWARE/v5.bin" "the image the device received"
if grep -q "line noise\|while no host holds the port" "$WORK/dev.log"; then
  fail "the device saw another program's bytes: $(grep -m 1 "line noise\|while no host" "$WORK/dev.log")"
fi
check '[ "$(grep -c "host opened the port" "$WORK/dev.log")" = 2 ]' \
  "only the two jobs opened the port"
