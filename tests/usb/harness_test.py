#!/usr/bin/env python3
"""The USB harness's own pieces that decide whether a guest boots at all: the order modules are
loaded in, the initramfs archive (listed back with busybox's cpio), the scenario settings, and a
machine without QEMU skipped with the command that installs it."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402


def fake_module(folder, name, depends):
    """A file with a module's .modinfo strings, as the kernel package has them."""
    path = folder / f"{name}.ko"
    path.write_bytes(b"\x7fELF\x00junk\x00license=GPL\x00depends=" + ",".join(depends).encode() +
                     b"\x00vermagic=6.1.0\x00")
    return path


class ModuleOrder(unittest.TestCase):
    def test_every_module_comes_after_what_it_needs_and_once(self):
        with tempfile.TemporaryDirectory() as d:
            d = pathlib.Path(d)
            index = {
                "usb_f_acm": fake_module(d, "usb_f_acm", ["u_serial", "libcomposite", "udc-core"]),
                "libcomposite": fake_module(d, "libcomposite", ["configfs", "udc-core"]),
                "u_serial": fake_module(d, "u_serial", []),
                "udc_core": fake_module(d, "udc-core", ["usb-common"]),
                "usb_common": fake_module(d, "usb-common", []),
                "configfs": fake_module(d, "configfs", []),
            }
            order = harness.module_closure(index, ["usb_f_acm", "libcomposite"])
            self.assertEqual(sorted(order), sorted(index))
            for name, path in index.items():
                for dep in harness.module_depends(path):
                    self.assertLess(order.index(dep), order.index(name), (dep, name))

    def test_a_module_the_kernel_lacks_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            d = pathlib.Path(d)
            index = {"cdc_acm": fake_module(d, "cdc_acm", ["usbcore"])}
            with self.assertRaises(KeyError) as e:
                harness.module_closure(index, ["cdc_acm"])
            self.assertEqual(e.exception.args[0], "usbcore")


class Initramfs(unittest.TestCase):
    @unittest.skipUnless(shutil.which("busybox"), "busybox is not installed")
    def test_busybox_lists_back_what_was_archived(self):
        entries = [("bin", 0o40755, None), ("bin/busybox", 0o100755, b"x" * 5),
                   ("init", 0o100755, b"#!/bin/sh\n"), ("lib/modules/v/a.ko", 0o100644, b"")]
        archive = harness.cpio_newc(entries)
        listed = subprocess.run(["busybox", "cpio", "-t"], input=archive, capture_output=True,
                                check=True).stdout.decode().split()
        self.assertEqual(listed, [name for name, _, _ in entries])
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["busybox", "cpio", "-i", "-d"], input=archive, cwd=d, check=True,
                           capture_output=True)
            self.assertEqual(pathlib.Path(d, "init").read_bytes(), b"#!/bin/sh\n")
            self.assertEqual(os.stat(pathlib.Path(d, "init")).st_mode & 0o777, 0o755)


class Settings(unittest.TestCase):
    def test_the_scenario_lines_and_their_defaults(self):
        s = harness.scenario_settings("# usb-harness: time-limit 240\n# usb-harness: ftdi\n"
                                      "# usb-harness: host-sim --verbose --seed 3\nrun\n")
        self.assertEqual(s["time-limit"], 240)
        self.assertEqual(s["memory"], 256)
        self.assertTrue(s["ftdi"])
        self.assertEqual(s["host-sim"], ["--verbose", "--seed", "3"])

    def test_an_unknown_setting_is_an_error_not_ignored(self):
        with self.assertRaises(SystemExit) as e:
            harness.scenario_settings("# usb-harness: memroy 128\n")
        self.assertEqual(e.exception.code, 1)


class Skips(unittest.TestCase):
    def test_a_machine_without_qemu_skips_and_says_what_to_install(self):
        scenario = HERE / "scenarios" / "two-devices.sh"
        with tempfile.TemporaryDirectory() as d:
            env = {"PATH": d, "HOME": d, "WUX_USB_CACHE": d}
            run = subprocess.run([sys.executable, str(HERE / "harness.py"), "--build", d,
                                  str(scenario)], env=env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(run.returncode, 77, run.stdout + run.stderr)
        self.assertIn("skipped: missing qemu-system-x86", run.stdout)
        self.assertIn("tools/ensure-packages.sh qemu-system-x86", run.stdout)


if __name__ == "__main__":
    unittest.main()
