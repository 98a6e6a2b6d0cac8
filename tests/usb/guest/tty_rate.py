#!/usr/bin/env python3
"""Prints the output rate (bit/s) a serial port's driver holds, read with TCGETS2.

    tty_rate.py NODE            the rate it holds now
    tty_rate.py NODE --set N    asks for N bit/s (TCSETS2 with BOTHER) and prints what it kept
"""
import array
import fcntl
import os
import sys

TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
CBAUD = 0o010017
BOTHER = 0o010000

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
# struct termios2: four flag words, the line discipline and 19 control characters (six words),
# then the input and the output rate.
t = array.array("I", [0] * 11)
fcntl.ioctl(fd, TCGETS2, t)
if len(sys.argv) == 4 and sys.argv[2] == "--set":
    t[2] = (t[2] & ~CBAUD) | BOTHER
    t[9] = t[10] = int(sys.argv[3])
    fcntl.ioctl(fd, TCSETS2, t)
    fcntl.ioctl(fd, TCGETS2, t)
os.close(fd)
print(t[10])
