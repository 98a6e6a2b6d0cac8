# usb-harness: time-limit 240
# Ports as the kernel and udev see them. Without udevd: wuxctl ports tells the USB id, serial
# number and driver from /sys, and a station whose own look comes only hourly still finds its
# device back after the firmware, from the kernel's events alone. With udevd: the
# /dev/serial/by-id and by-path names are listed, a job runs through the by-id name, and a
# station watching by-id names journals the device under it.
gadget_add one --serial WUX-one
gadget_attach one
acm=$(gadget_host_tty one)
run_job ports0 wuxctl ports --json
expect_status 0 ports0
check "python3 - '$WORK/ports0.stdout' '$acm' <<'PY'
import json, sys
p = next(x for x in json.load(open(sys.argv[1])) if x['path'] == sys.argv[2])
assert (p['usbId'], p['usbSerialNumber'], p['driver']) == ('1209:0001', 'WUX-one', 'cdc_acm'), p
assert 'byId' not in p and 'byPath' not in p, p
PY" "wuxctl ports --json tells the USB facts of $acm and no /dev/serial names without udevd"

sim_start one --tty "$(gadget_gs one)" --watch-open "$acm" --restart-command "$(restart_command one)" \
  --sector-out "$WORK/one.sector" --firmware-out "$WORK/one.fw"
run_job st0 env WUX_STATION_POLL_MS=3600000 "$WUXCTL" station --ports '/dev/ttyACM*' --flash \
  --ssid1 Depot --pass1 depot-pass-1 --count 1
expect_status 0 st0
expect_out st0 "1 ok, 0 failed"
same_file "$WORK/one.fw" "$FIRMWARE/v5.bin" "the image the device received"
check 'grep -qa depot-pass-1 "$WORK/one.sector"' "the settings written after the restart"
sim_stop one

start_udev
acm=$(gadget_host_tty one)
byid=$(for l in /dev/serial/by-id/*; do [ "$(realpath "$l")" = "$acm" ] && echo "$l"; done)
bypath=$(for l in /dev/serial/by-path/*; do [ "$(realpath "$l")" = "$acm" ] && echo "$l"; done)
check '[ -n "$byid" ] && [ -n "$bypath" ]' "udev made the /dev/serial links of $acm"
run_job ports1 wuxctl ports
expect_status 0 ports1
check "grep -qxF '    $byid' '$WORK/ports1.stdout'" "wuxctl ports lists $byid"
check "grep -qxF '    $bypath' '$WORK/ports1.stdout'" "wuxctl ports lists $bypath"

sim_start two --tty "$(gadget_gs one)" --watch-open "$acm" --restart-command "$(restart_command one)" \
  --sector-out "$WORK/two.sector" --firmware-out "$WORK/two.fw"
run_job read wuxctl --port "$byid" read --json
expect_status 0 read
run_job st1 env WUX_STATION_POLL_MS=3600000 "$WUXCTL" station --ports '/dev/serial/by-id/usb-Wux_test_*' \
  --flash --ssid1 Yard --pass1 yard-pass-2 --count 1 --journal "$WORK/j.jsonl"
expect_status 0 st1
expect_out st1 "$byid "
check "grep -qF '\"port\": \"$byid\"' '$WORK/j.jsonl'" "the journal names the device by its by-id name"
same_file "$WORK/two.fw" "$FIRMWARE/v5.bin" "the image the device received"
check 'grep -qa yard-pass-2 "$WORK/two.sector"' "the settings written after the restart"
