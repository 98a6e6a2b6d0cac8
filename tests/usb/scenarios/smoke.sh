ls /dev/tty* | head; gadget_add one; gadget_attach one; wait_for /dev/ttyACM0 10; ls -l /dev/ttyACM* /dev/ttyGS*
