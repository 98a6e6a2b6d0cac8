# usb-harness: time-limit 240
# wuxctl station --flash with a tracker that restarts after its firmware and comes back under
# the same name (the gadget leaves the bus and returns; nothing holds /dev/ttyACM0, so the kernel
# gives it that name again). The station must find it there and write its settings.
station_flash_return /dev/ttyACM0
# The journal names a port after the firmware only when it is another one.
check 'grep -q "\"portAfter\": null" "$WORK/journal.jsonl"' \
  "the journal has no other port after the firmware"
