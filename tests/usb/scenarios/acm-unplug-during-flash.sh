# The tracker unplugged in the middle of a flash (the gadget unbound from its UDC): wuxctl ends
# with its "went away during the firmware upload" failure, status 1, and the device recorded no
# firmware.
acm=/dev/ttyACM0
gadget_add trk
sim_start dev --tty "$(gadget_gs trk)" --watch-open "$acm" --firmware-out "$WORK/fw.bin"
gadget_attach trk
check '[ "$(gadget_host_tty trk)" = "$acm" ]' "the tracker is on $acm"
run_job_bg flash wuxctl --port "$acm" flash
wait_log dev "firmware block 300/" 60
unplugged=$(date +%s.%N)
gadget_detach trk
wait_job flash
ended=$(date +%s.%N)
expect_status 1 flash
expect_out flash "went away during the firmware upload"
expect_no_out flash "Update completed successfully"
check '[ ! -e "$WORK/fw.bin" ]' "the device recorded no firmware"
wait_log dev "the line hung up" 10
figure unplug-to-exit-seconds "$(awk -v a="$unplugged" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')"
