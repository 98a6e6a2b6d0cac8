#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus (tests/fuzz/corpus/): small scripts, one per file.

A script is a sequence of operations; an operation is one byte (low 4 bits: what; bit 7: aimed
at the engine's (1 + bits 4-6)-th yield from now instead of running at once) and its arguments.
See Rig::Parse in engine_fuzzer.cpp.
"""
import pathlib

RAW, ACK, REJECT, IDENT, READ, TICK, UPDATE, GET, FLASH, TOGGLE, LOSE, DEVICE, ADVANCE, SPLIT, \
    NOISE, DATETIME = range(16)


def nested(op, delay=0):
    return 0x80 | (delay << 4) | op


def device(automatic=True, rate=0, mask=0, seed=1, version=2, short_ident=False):
    mode = (1 if automatic else 0) | (0x0E if short_ident else 0)
    return [DEVICE, mode, rate, mask, seed, version]


def rows(*texts, edit=True):
    out = [UPDATE]
    for text in texts:
        out += [len(text)] + list(text)
    return out + [1 if edit else 0]


OPEN = [TOGGLE, 0]
SEEDS = {
    # A device that answers at once: identification and read-back.
    "read-back": device() + OPEN,
    # The read-back, then "UPDATE SETTINGS" with three networks, 8-bit bytes among them. The
    # first block's acknowledgement comes inside the send's yield, before the clock runs, and
    # is not counted: the clock sends the block again.
    "settings": device() + OPEN + rows(b"Caf\xe9-Net", b"secret-1", b"M\xfcller", b"\xff\x00x",
                                       b"\xe2\x80\xaeLab", b"") + [ADVANCE, 8],
    # The read-back, then the firmware upload for major 5, confirmed.
    "firmware": device() + OPEN + [FLASH, 0, ADVANCE, 8],
    # A device that loses, doubles, delays and splits answers; time passes.
    "faulty-settings": device(rate=90, mask=0xFF, seed=7) + OPEN + [ADVANCE, 30] + rows(b"A", b"pw", b"", b"", b"",
                                                                        b"") +
    [ADVANCE, 63, ADVANCE, 63, ADVANCE, 63],
    # Late and doubled answers to read requests: stale answers during the read-back.
    "stale-reads": device(rate=160, mask=0x22, seed=3, version=0x80) + OPEN +
    [ADVANCE, 63, ADVANCE, 63],
    # A firmware click and a port loss aimed inside the settings upload's yields.
    "nested": device() + OPEN + [nested(FLASH, 1), 0, nested(GET, 3), nested(LOSE, 6)] +
    rows(b"Net", b"pass", b"", b"", b"", b"") + [ADVANCE, 20],
    # By hand: an identification with control bytes in its names, read data for block 1,
    # acknowledgements out of turn, noise and ticks, with no device answering.
    "by-hand": OPEN + [IDENT, 0, 3, 4] + list(b"A\r\nB") + [3] + list(b"\x1b[2") +
    [READ, 1, 0, 0, 0, 0, TICK, 2, TICK, 2, ACK, 4, 0, 93, RAW, 4, 0xBC, 0x12, 0x02, 0x00,
     NOISE, 3, 1, 2, 3, 1, SPLIT, 4, REJECT, 10, TICK, 0, LOSE, TICK, 2],
    # An unsupported version and a short identification.
    "refused": device(version=0x45) + OPEN + [TOGGLE, 0] + device(short_ident=True) + OPEN,
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "corpus"
    folder.mkdir(exist_ok=True)
    for name, script in SEEDS.items():
        (folder / name).write_bytes(bytes(script))


if __name__ == "__main__":
    main()
