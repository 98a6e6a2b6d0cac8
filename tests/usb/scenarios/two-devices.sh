# usb-harness: time-limit 180
# Two trackers at once on one dummy UDC (one gadget with two ACM functions: /dev/ttyACM0 and
# /dev/ttyACM1, each with a simulator of its own IMEI): wuxctl station writes both, and each
# device holds its own new settings.
gadget_add pair --acm 2
for i in 0 1; do
  sim_start "dev$i" --tty "$(gadget_gs pair "$i")" --watch-open "/dev/ttyACM$i" \
    --imei "35693803564380$i" --sector-out "$WORK/sector$i.bin"
done
gadget_attach pair
check '[ "$(gadget_host_tty pair 0) $(gadget_host_tty pair 1)" = "/dev/ttyACM0 /dev/ttyACM1" ]' \
  "the two functions are /dev/ttyACM0 and /dev/ttyACM1"
run_job station wuxctl station --ports '/dev/ttyACM*' --ssid3 Pair --pass3 pair-pass-3 --count 2 \
  --journal "$WORK/journal.jsonl"
expect_status 0 station
expect_out station "2 ok, 0 failed"
for i in 0 1; do
  check 'grep -qa pair-pass-3 "$WORK/sector$i.bin"' "device $i holds the new row 3"
  check 'grep -q "\"imei\": *\"35693803564380$i\"" "$WORK/journal.jsonl"' "device $i is journaled"
done
