# usb-harness: time-limit 240
# wuxctl station --flash with a tracker that restarts after its firmware and comes back under a
# new name: a program still holds /dev/ttyACM0 open, so the kernel gives it /dev/ttyACM1. The
# station must find it there and write its settings.
station_flash_return /dev/ttyACM1
check 'grep -q "\"portAfter\": \"/dev/ttyACM1\"" "$WORK/journal.jsonl"' \
  "the journal says the device came back on /dev/ttyACM1"
