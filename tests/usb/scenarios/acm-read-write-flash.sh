# usb-harness: time-limit 240
# read, write and flash over cdc_acm (/dev/ttyACM0) at 3686400 bit/s, judged by what the device
# saved; then the same write and flash over a pseudo-terminal in this guest, to compare.
acm=/dev/ttyACM0
gadget_add trk
sim_start usb --tty "$(gadget_gs trk)" --watch-open "$acm" \
  --sector-out "$WORK/usb-sector.bin" --firmware-out "$WORK/usb-fw.bin"
gadget_attach trk
check '[ "$(gadget_host_tty trk)" = "$acm" ]' "the gadget is the first cdc_acm port"
check '[ "$(readlink -f /sys/class/tty/ttyACM0/device/driver)" = /sys/bus/usb/drivers/cdc_acm ]' \
  "cdc_acm drives /dev/ttyACM0"

run_job read wuxctl --port "$acm" read --json
expect_status 0 read
expect_out read '"ssid": "Workshop-2G"'
expect_out read '"imei": "356938035643809"'

run_job write wuxctl --port "$acm" write --ssid2 Shop --pass2 secret-123
expect_status 0 write
expect_out write "Verified: the device holds the settings sent"
check 'grep -qa Shop "$WORK/usb-sector.bin" && grep -qa secret-123 "$WORK/usb-sector.bin"' \
  "the device committed the new row 2"

run_job_bg flash-acm wuxctl --port "$acm" flash
# The rate cdc_acm runs at, read while the tool holds the port (root may open it beside the
# tool's exclusive open).
wait_log usb "firmware block 100/" 60
rate=$(tty_rate "$acm")
wait_job flash-acm
check '[ "$rate" = 3686400 ]' "the tool ran cdc_acm at 3686400 bit/s, not $rate"
expect_status 0 flash-acm
same_file "$WORK/usb-fw.bin" "$FIRMWARE/v5.bin" "the image the device received over cdc_acm"
check '[ "$(trailer_hex "$WORK/usb-fw.bin.trailer")" = "$(tr -d " \n" <"$FIRMWARE/v5.trailer")" ]' \
  "the trailer the device received over cdc_acm"

# The same jobs over a pseudo-terminal in this guest: the same bytes on the device, and the
# flash's time beside the one over USB.
sim_start pty --sector-out "$WORK/pty-sector.bin" --firmware-out "$WORK/pty-fw.bin"
pty=$(sim_port pty)
run_job write-pty wuxctl --port "$pty" write --ssid2 Shop --pass2 secret-123
expect_status 0 write-pty
same_file "$WORK/usb-sector.bin" "$WORK/pty-sector.bin" \
  "the sector written over cdc_acm and the one written over a pseudo-terminal"
run_job flash-pty wuxctl --port "$pty" flash
expect_status 0 flash-pty
same_file "$WORK/pty-fw.bin" "$FIRMWARE/v5.bin" "the image received over a pseudo-terminal"
figure flash-cdc-acm-seconds "$(cat "$WORK/flash-acm.seconds")"
figure flash-pty-seconds "$(cat "$WORK/flash-pty.seconds")"
