# usb-harness: time-limit 240
# wuxctl station --flash with a tracker that restarts after its firmware and comes back under a
# new name: a program still holds /dev/ttyACM0 open, so the kernel gives it /dev/ttyACM1. The
# station must find it there and write its settings.
acm=/dev/ttyACM0
gadget_add trk
sim_start dev --tty "$(gadget_gs trk)" --watch-open "$acm" --restart-watch /dev/ttyACM1 \
  --restart-command "$(restart_command trk "$acm")" \
  --sector-out "$WORK/sector.bin" --firmware-out "$WORK/fw.bin"
gadget_attach trk
check '[ "$(gadget_host_tty trk)" = "$acm" ]' "the tracker starts on $acm"
run_job station wuxctl station --ports '/dev/ttyACM*' --flash --ssid1 Bench --pass1 bench-pass-1 \
  --count 1 --journal "$WORK/journal.jsonl"
check '[ "$(grep -c "restarting after the firmware" "$WORK/dev.log")" = 1 ]' \
  "the device restarted once (flashed once)"
check '[ "$(gadget_host_tty trk)" = /dev/ttyACM1 ]' "the tracker came back on /dev/ttyACM1"
same_file "$WORK/fw.bin" "$FIRMWARE/v5.bin" "the image the device received"
expect_status 0 station
expect_out station "1 ok, 0 failed"
check 'grep -qa bench-pass-1 "$WORK/sector.bin"' "the device holds the settings written after its restart"
expect_out station "back on /dev/ttyACM1"
check 'grep -q "\"portAfter\": \"/dev/ttyACM1\"" "$WORK/journal.jsonl"' \
  "the journal says the device came back on /dev/ttyACM1"
