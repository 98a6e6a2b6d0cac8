#!/usr/bin/env python3
"""Writes the job fuzz target's seed corpus (tests/fuzz/corpus-job/): one plan a file.

An input is: the plan (byte 0), the device (byte 1), its restart time (byte 2), its sector
(byte 3), the plan's rows or backup, then faults of three bytes (kind, where, how). See
ReadPlan, Rig::Configure and Fault in job_fuzzer.cpp. Without faults the device answers
correctly, so each seed below runs its plan to the end.
"""
import pathlib

READ, BACKUP, FLASH, WRITE, RESTORE, VERIFY, STATION = range(7)  # byte 0, bits 0-2 (7: a station too)
VERIFY_STEP, NETWORKS_ONLY, STATION_FLASH, STATION_BACKUP, OTHER_DEVICE = 0x08, 0x10, 0x20, 0x40, 0x80
# Byte 1.
MAJOR3, UNSUPPORTED = 1, 2
RETURNS_ON_B, RETURNS_AS_OTHER, NEVER_RETURNS, STRANGER_ON_B = 0x04, 0x08, 0x10, 0x20
NO_LATENCY, SLOW, HANGS_UP_ON_RESTART = 0x40, 0x80, 0xC0
# Faults: kinds, and where they strike (below 128: after that many more answers).
(DROP, FLIP, TWICE, LATE, WRONG_ACK, REFUSE, SILENCE, HANG_UP, SPLIT, NOISE, WRONG_NODE, INTERRUPT,
 COMMIT_FLIP, COMMIT_REFUSE, SHORT_READ, STRAY) = range(16)
AT_IDENT, AT_READ, AT_LAST_READ, AT_ACK, AT_SETTINGS_CLOSING, AT_FIRMWARE_CLOSING, AT_FIRMWARE_FIRST = (
    0x80 | n for n in range(7))


def rows(*fields):
    """Up to three (ssid, password) pairs; None leaves a field as the device holds it."""
    mask, out = 0, []
    for n, (ssid, password) in enumerate(fields):
        if ssid is not None:
            mask |= 1 << n
        if password is not None:
            mask |= 8 << n
    out.append(mask)
    for n, (ssid, password) in enumerate(fields):
        if ssid is not None:
            out += [len(ssid)] + list(ssid)
        if password is not None:
            out += [len(password)] + list(password)
    return out


def patches(*changes):
    out = [len(changes)]
    for at, value in changes:
        out += [at >> 8, at & 0xFF, value]
    return out


def plan(kind, device=0, restart=0, seed=0):
    return [kind, device, restart, seed]


NETS = rows((b"Caf\xe9-Net", b"secret-1"), (b"Lab", None))
SEEDS = {
    "read": plan(READ),
    "backup": plan(BACKUP),
    "flash": plan(FLASH),
    "flash-major3": plan(FLASH, MAJOR3),
    "write": plan(WRITE) + [0],
    "write-verify": plan(WRITE | VERIFY_STEP, seed=2) + NETS,
    "write-gap": plan(WRITE, seed=1) + rows((b"Only", b"one")),
    "restore-verify": plan(RESTORE | VERIFY_STEP) + patches((1027 + 5, 0x41), (10, 0)),
    "restore-other": plan(RESTORE | OTHER_DEVICE) + patches(),
    "restore-networks-only": plan(RESTORE | OTHER_DEVICE | NETWORKS_ONLY) + patches((1227, 0)),
    "verify-same": plan(VERIFY) + patches(),
    "verify-differs": plan(VERIFY) + patches((4000, 0x55)),
    "refused": plan(READ, UNSUPPORTED),
    # A station's whole job: backup, flash, find again on the other port, write and verify.
    "station": plan(STATION | STATION_FLASH | STATION_BACKUP, RETURNS_ON_B, restart=3) + NETS,
    "station-stranger": plan(STATION | STATION_FLASH, STRANGER_ON_B, restart=20) + NETS,
    "station-never-back": plan(STATION | STATION_FLASH, NEVER_RETURNS) + NETS,
    "station-back-as-other": plan(STATION | STATION_FLASH, RETURNS_AS_OTHER | HANGS_UP_ON_RESTART) + NETS,
    # Faults.
    "write-lost-closing-ack": plan(WRITE, seed=4) + [0] + [DROP, AT_SETTINGS_CLOSING, 0],
    "write-memory-fails": plan(WRITE | VERIFY_STEP) + [0] + [COMMIT_FLIP, 3, 7],
    "write-noisy": plan(WRITE | VERIFY_STEP, NO_LATENCY) + NETS +
    [FLIP, 5, 9, LATE, 2, 40, TWICE, 1, 0, SPLIT, 3, 5, WRONG_ACK, 4, 0, REFUSE, 2, 3, NOISE, 1, 4,
     WRONG_NODE, 2, 0, STRAY, 3, 7, DROP, AT_SETTINGS_CLOSING, 0],
    "read-faults": plan(BACKUP, SLOW) + [SHORT_READ, AT_READ, 3, WRONG_ACK, AT_READ, 0, DROP,
                                         AT_LAST_READ, 0, SILENCE, 2, 20],
    "write-interrupted": plan(WRITE) + [0] + [INTERRUPT, 30, 0],
    "flash-hang-up": plan(FLASH) + [HANG_UP, AT_FIRMWARE_FIRST, 200],
    "flash-lost-closing-ack": plan(FLASH) + [DROP, AT_FIRMWARE_CLOSING, 0],
    "silent": plan(READ) + [SILENCE, AT_IDENT, 255],
}
# Inputs the fuzzer found, kept as they are (not written here): regression-*.


def main():
    folder = pathlib.Path(__file__).resolve().parent / "corpus-job"
    folder.mkdir(exist_ok=True)
    for name, script in SEEDS.items():
        (folder / name).write_bytes(bytes(script))


if __name__ == "__main__":
    main()
