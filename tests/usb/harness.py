#!/usr/bin/env python3
"""Runs one USB scenario in a QEMU guest with Debian's own kernel and its USB drivers.

    harness.py --build BUILD_DIR SCENARIO.sh [--time-limit S] [--log-dir DIR]

The guest boots Debian 12's kernel (fetched with `apt-get download`, kept in a cache folder
outside the source tree) with a busybox initramfs, and sees this machine's root file system
read-only over 9p under a tmpfs overlay, so it runs the build tree's programs as they are. The
scenario (a bash script in scenarios/, see README.md) runs as root in the guest, where
tests/usb/guest/lib.sh gives it USB gadgets on dummy_hcd, the simulator behind them and checks.

Exit status: 0 the scenario passed, 1 it failed or the guest did not finish in time (it is
killed), 77 this machine cannot run a guest (what is missing is said; CTest counts it skipped).
"""

import argparse
import fcntl
import hashlib
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent

# The modules the guest may load, by name; their dependencies come along. Stage one of the
# guest's init loads the first group (the shared root file system), scenarios load the rest.
ROOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
USB_MODULES = ["dummy_hcd", "libcomposite", "usb_f_acm", "cdc_acm", "ftdi_sio", "xhci_pci",
               "uhci_hcd"]
PACKAGES = "qemu-system-x86 busybox-static udev modemmanager dbus"
# Bounds of the waits that are not the guest's own.
LOCK_WAIT_S = 900
PREPARE_TIMEOUT_S = 300


def say(text):
    print(f"usb harness: {text}", flush=True)


def skip(reason, hint):
    say(f"skipped: {reason}.")
    say(hint)
    sys.exit(SKIP)


def cache_dir():
    if os.environ.get("WUX_USB_CACHE"):
        return pathlib.Path(os.environ["WUX_USB_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "wux" / "usb"


class Lock:
    """An flock on a file, taken within a bound: the cache is shared by concurrent scenarios."""

    def __init__(self, path, wait_s=LOCK_WAIT_S, blocking=True):
        self.path = path
        self.wait_s = wait_s
        self.blocking = blocking
        self.fd = None

    def try_take(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return False
        self.fd = fd
        return True

    def __enter__(self):
        deadline = time.monotonic() + self.wait_s
        while not self.try_take():
            if time.monotonic() > deadline:
                say(f"error: {self.path} stayed locked for {self.wait_s} s; is another run stuck?")
                sys.exit(1)
            time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def is_static(path):
    """True when the ELF file has no program interpreter (a static busybox for the initramfs)."""
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 16)
    except OSError:
        return False
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    for i in range(phnum):
        off = phoff + i * phentsize
        if int.from_bytes(data[off:off + 4], "little") == 3:  # PT_INTERP
            return False
    return True


def check_tools():
    missing = []
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        missing.append("qemu-system-x86")
    busybox = next((p for p in ("/bin/busybox", "/usr/bin/busybox") if is_static(p)), None)
    if not busybox:
        missing.append("busybox-static")
    for tool, package in (("apt-get", "apt"), ("dpkg-deb", "dpkg")):
        if not shutil.which(tool):
            missing.append(package)
    if missing:
        skip(f"missing {' '.join(missing)}",
             f"./test installs them; by hand: tools/ensure-packages.sh {PACKAGES}")
    return qemu, busybox


def run(cmd, cwd=None, timeout=PREPARE_TIMEOUT_S):
    return subprocess.run(cmd, cwd=cwd, timeout=timeout, capture_output=True, text=True)


def kernel_package():
    """The kernel package linux-image-amd64 points to now, or None when apt knows none."""
    try:
        out = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b", out)
    return m.group(1) if m else None


def module_depends(path):
    data = path.read_bytes()
    m = re.search(rb"\x00depends=([^\x00]*)", data)
    if not m:
        return []
    return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d]


def module_closure(index, names):
    """Names in load order (every module after the ones it needs)."""
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in index:
            raise KeyError(name)
        for dep in module_depends(index[name]):
            visit(dep)
        order.append(name)

    for n in names:
        visit(n)
    return order


def prepare_kernel(cache):
    """The kernel folder in the cache: vmlinuz, the kept modules, modules.dep, the version."""
    package = kernel_package()
    kernels = sorted(cache.glob("linux-image-*/ready"))
    if package and (cache / package / "ready").exists():
        return cache / package
    if not package:
        if kernels:
            return kernels[-1].parent
        skip("apt knows no kernel package (linux-image-amd64)",
             "run apt-get update (as root) so that apt can fetch Debian's kernel, then again")
    work = pathlib.Path(tempfile.mkdtemp(prefix="fetch-", dir=cache))
    try:
        say(f"fetching {package} with apt-get download (once; kept in {cache})")
        got = run(["apt-get", "download", package], cwd=work)
        if got.returncode != 0 and os.geteuid() == 0:
            # Package lists older than the mirror name a kernel it no longer has.
            say("apt-get download failed; updating the package lists and trying again")
            run(["apt-get", "update"])
            package = kernel_package() or package
            got = run(["apt-get", "download", package], cwd=work)
        debs = list(work.glob("*.deb"))
        if got.returncode != 0 or not debs:
            if kernels:
                return kernels[-1].parent
            skip(f"apt-get download {package} failed: {got.stderr.strip()[-300:]}",
                 "this machine reaches no Debian mirror; the USB scenarios need one once")
        unpacked = work / "x"
        if run(["dpkg-deb", "-x", str(debs[0]), str(unpacked)]).returncode != 0:
            say(f"error: dpkg-deb could not unpack {debs[0].name}")
            sys.exit(1)
        vmlinuz = next(unpacked.glob("boot/vmlinuz-*"))
        version = vmlinuz.name[len("vmlinuz-"):]
        moddir = unpacked / "lib" / "modules" / version
        index = {p.name[:-3].replace("-", "_"): p for p in moddir.rglob("*.ko")}
        keep = module_closure(index, ROOT_MODULES + USB_MODULES)
        target = cache / (package + ".new")
        shutil.rmtree(target, ignore_errors=True)
        kmods = target / "lib" / "modules" / version
        kmods.mkdir(parents=True)
        shutil.copy(vmlinuz, target / "vmlinuz")
        lines = []
        for name in keep:
            rel = index[name].relative_to(moddir)
            (kmods / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(index[name], kmods / rel)
            deps = module_closure(index, [name])[:-1]
            # modprobe loads a line's dependencies from its end.
            deps_rel = [str(index[d].relative_to(moddir)) for d in reversed(deps)]
            lines.append(f"{rel}: {' '.join(deps_rel)}".rstrip())
        (kmods / "modules.dep").write_text("\n".join(lines) + "\n")
        for extra in ("modules.builtin", "modules.order"):
            if (moddir / extra).exists():
                shutil.copy(moddir / extra, kmods / extra)
        (target / "version").write_text(version + "\n")
        (target / "root-modules").write_text(
            "\n".join(str(index[n].relative_to(moddir))
                      for n in module_closure(index, ROOT_MODULES)) + "\n")
        (target / "ready").write_text(package + "\n")
        final = cache / package
        shutil.rmtree(final, ignore_errors=True)
        target.rename(final)
        # Older kernels are not needed again.
        for old in cache.glob("linux-image-*"):
            if old != final:
                shutil.rmtree(old, ignore_errors=True)
        return final
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cpio_newc(entries):
    """An uncompressed newc archive of (name, mode, data or None for a folder) entries."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        data = data or b""
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def prepare_initramfs(kernel, busybox):
    init = (HERE / "guest" / "init").read_bytes()
    tag = hashlib.sha256(init + pathlib.Path(busybox).read_bytes()).hexdigest()[:12]
    path = kernel / f"initramfs-{tag}.cpio"
    if path.exists():
        return path
    entries = [(d, 0o40755, None) for d in ("bin", "dev", "proc", "sys", "lower", "upper",
                                            "newroot", "lib", "lib/modules")]
    entries.append(("bin/busybox", 0o100755, pathlib.Path(busybox).read_bytes()))
    entries.append(("init", 0o100755, init))
    mods = kernel / "lib" / "modules"
    for p in sorted(mods.rglob("*")):
        rel = "lib/modules/" + str(p.relative_to(mods))
        entries.append((rel, 0o40755, None) if p.is_dir() else (rel, 0o100644, p.read_bytes()))
    entries.append(("root-modules", 0o100644, (kernel / "root-modules").read_bytes()))
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(cpio_newc(entries))
    tmp.rename(path)
    for old in kernel.glob("initramfs-*.cpio"):
        if old != path:
            old.unlink()
    return path


def scenario_settings(text):
    """The scenario's `# usb-harness:` lines: time-limit S, memory MB, cpus N, ftdi, and
    host-sim ARGS (a simulator on this side of the guest, behind QEMU's FT232B)."""
    settings = {"time-limit": 120, "memory": 256, "cpus": 2, "ftdi": False, "host-sim": None}
    for m in re.finditer(r"^# usb-harness: *(\S+) *(.*)$", text, re.M):
        key, value = m.group(1), m.group(2).strip()
        if key in ("time-limit", "memory", "cpus"):
            settings[key] = int(value)
        elif key == "ftdi":
            settings["ftdi"] = True
        elif key == "host-sim":
            settings["host-sim"] = value.split()
        else:
            say(f"error: unknown setting '# usb-harness: {key}' in the scenario")
            sys.exit(1)
    return settings


class HostSim:
    """wuxsim on this side, on a pseudo-terminal that QEMU's usb-serial chardev opens."""

    def __init__(self, build, args, log):
        exe = build / "sim" / "wuxsim"
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([str(exe)] + args, stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            self.stop()
            say(f"error: the host-side wuxsim printed no PORT line ({line!r}); its log: {log}")
            sys.exit(1)
        self.port = line[5:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", type=pathlib.Path)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--time-limit", type=int, help="seconds (default: the scenario's)")
    parser.add_argument("--log-dir", type=pathlib.Path, help="default: BUILD/tests/usb/logs")
    args = parser.parse_args()
    scenario = args.scenario.resolve()
    build = args.build.resolve()
    name = scenario.stem
    settings = scenario_settings(scenario.read_text())
    limit = args.time_limit or settings["time-limit"]
    logs = (args.log_dir or build / "tests" / "usb" / "logs").resolve()
    logs.mkdir(parents=True, exist_ok=True)

    if os.environ.get("WUX_SKIP_USB"):
        skip("WUX_SKIP_USB is set", "unset it to run the USB scenarios")
    for path in (scenario, build, SOURCE):
        if re.search(r"\s", str(path)):
            say(f"error: {path} has a blank in its name, which the guest's kernel command line "
                "cannot carry; use a folder without one")
            return 1
    qemu, busybox = check_tools()
    cache = cache_dir()
    try:
        cache.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        skip(f"cannot make the cache folder {cache}: {e.strerror}",
             "set WUX_USB_CACHE to a writable folder")
    started = time.monotonic()
    with Lock(cache / "lock"):
        kernel = prepare_kernel(cache)
        initramfs = prepare_initramfs(kernel, busybox)
    prepared = time.monotonic() - started

    # At most two guests at once on this machine, whatever runs them.
    slot = None
    deadline = time.monotonic() + LOCK_WAIT_S
    while slot is None:
        for i in range(2):
            candidate = Lock(cache / f"slot-{i}")
            if candidate.try_take():
                slot = candidate
                break
        else:
            if time.monotonic() > deadline:
                say(f"error: no guest slot came free within {LOCK_WAIT_S} s")
                return 1
            time.sleep(0.5)

    console = logs / f"{name}.console"
    host_sim = None
    cmdline = (f"console=ttyS0 panic=-1 quiet loglevel=4 wux.scenario={scenario} "
               f"wux.build={build} wux.source={SOURCE} wux.name={name}")
    cmd = [qemu, "-machine", "pc", "-accel", "tcg,tb-size=256", "-cpu", "max", "-smp", str(settings["cpus"]),
           "-m", str(settings["memory"]), "-nodefaults", "-no-user-config", "-display", "none",
           "-no-reboot", "-kernel", str(kernel / "vmlinuz"), "-initrd", str(initramfs),
           "-append", cmdline, "-chardev", f"file,id=con,path={console}",
           "-serial", "chardev:con",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                      "multidevs=remap"]
    if settings["ftdi"]:
        if settings["host-sim"] is not None:
            host_sim = HostSim(build, settings["host-sim"], logs / f"{name}.host-sim.log")
            chardev = f"serial,id=ftdi,path={host_sim.port}"
        else:
            chardev = "null,id=ftdi"
        cmd += ["-device", "qemu-xhci,id=xhci", "-chardev", chardev,
                "-device", "usb-serial,bus=xhci.0,chardev=ftdi"]
    say(f"{name}: booting {kernel.name} in QEMU (software emulation, -m {settings['memory']}, "
        f"time limit {limit} s)")
    boot = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    timed_out = False
    try:
        qemu_out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        qemu_out, _ = proc.communicate()
    finally:
        if host_sim:
            host_sim.stop()
        os.close(slot.fd)
    took = time.monotonic() - boot
    text = console.read_text(errors="replace") if console.exists() else ""
    sys.stdout.write(text)
    if qemu_out:
        sys.stdout.write(qemu_out.decode(errors="replace"))
    if host_sim:
        sys.stdout.write(f"--- the host-side wuxsim's log ---\n"
                         f"{(logs / f'{name}.host-sim.log').read_text(errors='replace')}")
    results = re.findall(r"^WUX-USB-RESULT: (\d+)", text, re.M)
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
    timing = f"(prepare {prepared:.1f} s, guest {took:.1f} s, QEMU's peak memory {peak_mb} MB)"
    if timed_out:
        say(f"{name}: FAILED: the guest did not finish within {limit} s and was killed {timing}")
        return 1
    if not results:
        say(f"{name}: FAILED: the guest ended without a result (QEMU status {proc.returncode}); "
            f"its console: {console} {timing}")
        return 1
    code = int(results[-1])
    verdict = {0: "passed", SKIP: "skipped"}.get(code, "FAILED")
    say(f"{name}: {verdict} {timing}")
    return code if code in (0, SKIP) else 1


if __name__ == "__main__":
    sys.exit(main())
