#!/usr/bin/env python3
"""Writes the placeholder firmware images carried by the tool.

The images are our own deterministic filler of the sizes the devices expect: a short header
naming the image, then a xorshift32 stream seeded from the major version. They are not real
firmware; a real image replaces vN.bin and vN.trailer and the build picks it up.
"""
import pathlib
import sys

IMAGES = {3: (101456, "29 00 91 8A D5"), 5: (114616, "1C 00 A2 CB E4")}


def stream(seed, size):
    x = seed
    out = bytearray()
    while len(out) < size:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += x.to_bytes(4, "little")
    return out[:size]


def main(folder):
    folder = pathlib.Path(folder)
    for major, (size, trailer) in IMAGES.items():
        header = f"WUX PLACEHOLDER FIRMWARE v{major} - NOT FOR DEVICES\0".encode()
        body = header + stream(0x57555800 | major, size - len(header))
        assert len(body) == size
        (folder / f"v{major}.bin").write_bytes(body)
        (folder / f"v{major}.trailer").write_text(trailer + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "devicedata" / "firmware")
