#!/usr/bin/env python3
"""Builds the Debian package with tools/package.sh and checks what it holds.

    package_test.py SOURCE_DIR WORK_DIR VERSION

Checks that the build without tests needs no GoogleTest, the file name, the control fields (the shared-library dependencies among them), the exact
file list, the desktop entry (desktop-file-validate), the AppStream metainfo (appstreamcli
validate, offline), the manual pages (man --warnings, the sections every page needs, and every
error text of wuxctl in its page), lintian (no error), and that the programs unpacked from the
package run: --version, `wuxctl ports`, `wuxctl read` against the unpacked wuxsim, and the
window on the offscreen platform; and the udev rule: in /usr/lib/udev/rules.d, for the build's
WUX_USB_IDS, well formed (udevadm verify where udevadm has it, else a parse of its own). Prints every failure and the time each step took; exits 1 on
any failure.
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOOLS = {
    "cmake": "cmake",
    "ninja": "ninja-build",
    "cpack": "cmake",
    "dpkg-deb": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "desktop-file-validate": "desktop-file-utils",
    "appstreamcli": "appstream",
    "lintian": "lintian",
    "man": "man-db",
}

APPSTREAM_ID = "com.example.wux.wuxtool"
STATION_APPSTREAM_ID = "com.example.wux.wuxstation"
EXPECTED_FILES = [
    "usr/bin/wuxctl",
    "usr/bin/wuxsim",
    "usr/bin/wuxstation",
    "usr/bin/wuxtool",
    "usr/lib/udev/rules.d/60-wux-tool.rules",
    "usr/share/applications/wuxstation.desktop",
    "usr/share/applications/wuxtool.desktop",
    "usr/share/bash-completion/completions/wuxctl",
    "usr/share/doc/wux-tool/changelog.gz",
    "usr/share/doc/wux-tool/copyright",
    "usr/share/icons/hicolor/scalable/apps/wuxstation.svg",
    "usr/share/icons/hicolor/scalable/apps/wuxtool.svg",
    "usr/share/man/man1/wuxctl.1.gz",
    "usr/share/man/man1/wuxsim.1.gz",
    "usr/share/man/man1/wuxstation.1.gz",
    "usr/share/man/man1/wuxtool.1.gz",
    f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml",
    f"usr/share/metainfo/{STATION_APPSTREAM_ID}.metainfo.xml",
]
# Libraries the programs link, which the computed dependencies must name.
EXPECTED_DEPENDS = ["libc6", "libstdc++6", "libqt6core6", "libqt6widgets6", "libqt6serialport6",
                    "libqt6svg6"]
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                "EXAMPLES"]

# Programs whose --version is not in this tree yet. Their --version is checked strictly as soon
# as it answers with status 0; until then a refusal (or, for the window, no answer: it opens)
# is noted, not failed.
VERSION_PENDING = set()

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL: {what}", flush=True)


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


class Step:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.start = time.monotonic()
        print(f"--- {self.name}", flush=True)

    def __exit__(self, *exc):
        print(f"    {self.name}: {time.monotonic() - self.start:.1f} s", flush=True)
        return False


def plain_text(rendered):
    """The rendered page as plain words: no overstrikes, ASCII quotes and hyphens, one space."""
    text = re.sub(r".\x08", "", rendered)
    for fancy, simple in (("\u2010", "-"), ("\u2212", "-"), ("\u2018", "'"), ("\u2019", "'"),
                          ("\u201c", '"'), ("\u201d", '"')):
        text = text.replace(fancy, simple)
    return " ".join(text.split())


# Sources whose messages belong to the windows, not to wuxctl: the station profile's errors
# (wuxstation.1 lists them) and the window's records of its own work.
NOT_WUXCTL = {"station_profile.cpp", "session_recorder.cpp"}


def wuxctl_error_texts(source):
    """The fixed words of every error text wuxctl can print, from the sources in cli/ and service/.

    An error text is made in a call of fail(), Fail(), Error(), Bad() (a backup file's fault)
    or Finish() (a station job's end), in a `return name + "..."` or `return "..." + name`,
    in an assignment to an `error`, `setupError_` or `why` (a password file, the port choice,
    the journal, a station job's reason), in a thrown exception, or printed: to standard
    error with fprintf(err, ...) or as a station line with Print(). Its string literals are
    cut after each colon, question mark, semicolon or full stop; every piece of 8 characters
    or more must stand in the manual page.
    """
    paths = [*(source / "cli").glob("*.cpp"), *(source / "service").glob("*.cpp")]
    return error_texts([p for p in paths if p.name not in NOT_WUXCTL], ERROR_PATTERNS)


def wuxstation_error_texts(source):
    """The fixed words of the errors wuxstation prints and the profile errors it shows."""
    paths = [source / "app" / "station_main.cpp", source / "service" / "station_profile.cpp"]
    return error_texts(paths, ERROR_PATTERNS)


ERROR_PATTERNS = [
    r"\b(?:fail|Fail|Error|Bad|Finish)\((.*?);\s*\n",
    r'\breturn\s+\w+\s*\+\s*(".*?);\s*\n',
    r'\breturn\s+("[^"\n]*"\s*\+.*?);\s*\n',
    r"\b(?:error|setupError_|why)\s*\+?=\s*(.*?);\s*\n",
    r"\bthrow\s+std::\w+\((.*?);\s*\n",
    r'\bfprintf\(\s*err,\s*(".*?);\s*\n',
    r"\bPrint\((.*?);\s*\n",
]


def error_texts(paths, patterns):
    pieces = set()
    for path in sorted(paths):
        code = path.read_text()
        statements = [s for pattern in patterns for s in re.findall(pattern, code, re.S)]
        for statement in statements:
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', statement):
                literal = literal.replace('\\"', '"').replace("\\n", "").replace("\\\\", "\\")
                literal = literal.removeprefix("wuxctl: ").removeprefix("wuxstation: ")
                for piece in re.split(r"(?<=[:?;.])\s+", literal):
                    piece = piece.strip(" .:")
                    if len(piece) >= 8 and "%" not in piece:
                        pieces.add(piece)
    return sorted(pieces)


def check_package_fields(deb, version):
    fields = {}
    for name in ["Package", "Version", "Architecture", "Maintainer", "Homepage", "Section",
                 "Depends", "Description"]:
        fields[name] = run(["dpkg-deb", "-f", str(deb), name]).stdout.strip()
    expected = {"Package": "wux-tool", "Version": version, "Architecture": "amd64"}
    for name, value in expected.items():
        if fields[name] != value:
            fail(f"control field {name} is '{fields[name]}', expected '{value}'")
    for name in ["Maintainer", "Homepage", "Section", "Description"]:
        if not fields[name]:
            fail(f"control field {name} is empty")
    depends = {d.split()[0] for d in fields["Depends"].split(",") if d.strip()}
    for library in EXPECTED_DEPENDS:
        if library not in depends:
            fail(f"Depends lacks {library}: '{fields['Depends']}'")


def check_file_list(deb):
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines()
    files = sorted(line.split()[-1].removeprefix("./") for line in listing
                   if not line.startswith("d"))
    if files != sorted(EXPECTED_FILES):
        fail("the package holds other files than expected:\n  extra: "
             f"{sorted(set(files) - set(EXPECTED_FILES))}\n  missing: "
             f"{sorted(set(EXPECTED_FILES) - set(files))}")
    for line in listing:
        mode, owner = line.split()[:2]
        path = line.split()[-1]
        if owner != "root/root":
            fail(f"{path} belongs to {owner}, not root/root")
        if path.startswith("./usr/bin/") and not mode.startswith("d") and mode != "-rwxr-xr-x":
            fail(f"{path} has mode {mode}")


def check_desktop_entry(root, program="wuxtool", name="Wux Tool"):
    entry = root / f"usr/share/applications/{program}.desktop"
    result = run(["desktop-file-validate", str(entry)])
    if result.returncode != 0 or result.stdout.strip():
        fail(f"desktop-file-validate: {result.stdout}{result.stderr}")
    keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
    expected = {"Name": name, "Exec": program, "Icon": program, "Type": "Application"}
    for key, value in expected.items():
        if keys.get(key) != value:
            fail(f"desktop entry {key}={keys.get(key)}, expected {value}")
    categories = keys.get("Categories", "").split(";")
    for category in ["Utility", "Electronics"]:
        if category not in categories:
            fail(f"desktop entry Categories lack {category}")
    if not keys.get("Comment"):
        fail("desktop entry has no Comment")
    # What Exec and Icon name must be in the package.
    if not (root / "usr/bin" / keys.get("Exec", "-")).is_file():
        fail(f"desktop entry starts {keys.get('Exec')}, which the package lacks")
    icon = root / f"usr/share/icons/hicolor/scalable/apps/{keys.get('Icon', '-')}.svg"
    if not icon.is_file() or b"<svg" not in icon.read_bytes()[:200]:
        fail(f"the icon {icon} is missing or no SVG")


def check_metainfo(root, program="wuxtool", appstream_id=APPSTREAM_ID, screenshot=True):
    metainfo = root / f"usr/share/metainfo/{appstream_id}.metainfo.xml"
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)])
    if result.returncode != 0:
        fail(f"appstreamcli validate: {result.stdout}{result.stderr}")
    text = metainfo.read_text()
    for needed in [f"<id>{appstream_id}</id>", "<summary>", "<description>",
                   f'<launchable type="desktop-id">{program}.desktop</launchable>',
                   "<content_rating", "<metadata_license>"] + (["<screenshot"] if screenshot
                                                               else []):
        if needed not in text:
            fail(f"the metainfo lacks {needed}")


def check_manual_pages(root, source):
    error_texts = wuxctl_error_texts(source)
    if len(error_texts) < 30:
        fail(f"found only {len(error_texts)} error texts in cli/: the pattern has gone stale")
    env = dict(os.environ, MANWIDTH="10000", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    for program in ["wuxtool", "wuxstation", "wuxctl", "wuxsim"]:
        page = root / f"usr/share/man/man1/{program}.1.gz"
        result = run(["man", "--warnings", "-l", str(page)], env=env)
        if result.returncode != 0 or result.stderr.strip():
            fail(f"man --warnings -l {program}.1: status {result.returncode}: {result.stderr}")
        text = plain_text(result.stdout)
        for section in MAN_SECTIONS:
            if not re.search(rf"(^|\s){section}\s", text):
                fail(f"{program}.1 has no {section} section")
        listed = {"wuxctl": error_texts, "wuxstation": wuxstation_error_texts(source)}
        if program in listed:
            missing = [t for t in listed[program] if plain_text(t) not in text]
            if missing:
                fail(f"{program}.1 does not list these errors that {program} prints:\n  " +
                     "\n  ".join(missing))


# The keys a udev rule may test and the keys it may set (udev(7)); the rule uses few of them.
UDEV_MATCH_KEYS = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "NAME", "SYMLINK", "SUBSYSTEM",
                   "SUBSYSTEMS", "DRIVER", "DRIVERS", "ATTR", "ATTRS", "SYSCTL", "ENV", "CONST",
                   "TAG", "TAGS", "TEST", "PROGRAM", "RESULT", "DEVTYPE"}
UDEV_ASSIGN_KEYS = {"NAME", "SYMLINK", "OWNER", "GROUP", "MODE", "SECLABEL", "ATTR", "SYSCTL",
                    "ENV", "TAG", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
UDEV_TOKEN = re.compile(r'([A-Z_]+)(\{[^}]*\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"')


def udev_rule_errors(text):
    """What is wrong with a udev rules file: each line a comma-separated list of KEY op "value"
    with keys udev knows, matches with == or !=, and every GOTO with its LABEL."""
    errors, gotos, labels = [], set(), set()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        rest = line
        while rest:
            token = UDEV_TOKEN.match(rest)
            if not token:
                errors.append(f"line {number}: cannot read {rest!r}")
                break
            key, _, op, value = token.groups()
            if op in ("==", "!="):
                if key not in UDEV_MATCH_KEYS:
                    errors.append(f"line {number}: {key} cannot be matched")
            elif key not in UDEV_ASSIGN_KEYS:
                errors.append(f"line {number}: {key} cannot be assigned")
            if key == "GOTO":
                gotos.add(value)
            if key == "LABEL":
                labels.add(value)
            rest = rest[token.end():].lstrip()
            if rest.startswith(","):
                rest = rest[1:].lstrip()
            elif rest:
                errors.append(f"line {number}: no comma before {rest!r}")
                break
    errors += [f"GOTO {label} has no LABEL" for label in sorted(gotos - labels)]
    return errors


def check_udev_rule(root, build):
    rule = root / "usr/lib/udev/rules.d/60-wux-tool.rules"
    if not rule.is_file():
        fail("the package has no /usr/lib/udev/rules.d/60-wux-tool.rules")
        return
    # It sorts before 73-seat-late.rules, where systemd turns the uaccess tag into an ACL.
    if not rule.name < "73-seat-late.rules":
        fail(f"{rule.name} does not sort before 73-seat-late.rules")
    cache = (build / "CMakeCache.txt").read_text()
    found = re.search(r"^WUX_USB_IDS:STRING=(.*)$", cache, re.M)
    ids = found.group(1).split(";") if found else []
    if not ids:
        fail("the package build's cache names no WUX_USB_IDS")
    text = rule.read_text()
    for id in ids:
        vendor, product = id.lower().split(":")
        tty = (f'SUBSYSTEM=="tty", ATTRS{{idVendor}}=="{vendor}", '
               f'ATTRS{{idProduct}}=="{product}", TAG+="uaccess", ENV{{ID_MM_DEVICE_IGNORE}}="1"')
        usb = (f'SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{vendor}", '
               f'ATTR{{idProduct}}=="{product}", ENV{{ID_MM_DEVICE_IGNORE}}="1"')
        for line in (tty, usb):
            if line not in text.splitlines():
                fail(f"the udev rule lacks the line for {id}: {line}")
    for error in udev_rule_errors(text):
        fail(f"the udev rule: {error}")
    # A self-test of the parse: it refuses what udev would refuse.
    for bad in ['SUBSYSTEM="tty", TAG+="uaccess"', 'FOO=="1"', 'KERNEL=="x" TAG+="y"',
                'GOTO="nowhere"', 'ENV{A}=="1", RUN+=unquoted']:
        if not udev_rule_errors(bad):
            fail(f"the udev rule parse takes {bad!r}")
    udevadm = shutil.which("udevadm")
    if not udevadm:
        print("NOTE: no udevadm here; the udev rule was checked by the parse alone")
        return
    if run([udevadm, "verify", "--help"]).returncode != 0:
        print("NOTE: this udevadm has no verify (systemd 253 added it); the udev rule was "
              "checked by the parse alone")
        return
    result = run([udevadm, "verify", "--resolve-names=never", str(rule)])
    if result.returncode != 0:
        fail(f"udevadm verify: status {result.returncode}: {result.stdout}{result.stderr}")


def check_lintian(deb):
    result = run(["lintian", str(deb)], timeout=300)
    print(result.stdout, end="")
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    if errors or result.returncode != 0:
        fail(f"lintian reports errors (status {result.returncode}): {errors} {result.stderr}")


def check_version(bin_dir, program, version):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    try:
        result = run([str(bin_dir / program), "--version"], timeout=5, env=env)
        status, out, err = result.returncode, result.stdout, result.stderr
    except subprocess.TimeoutExpired:
        status, out, err = None, "", ""
    if status == 0:
        if not re.fullmatch(rf"{program} {re.escape(version)}(\+g[0-9a-f]+(-dirty)?)?\n", out):
            fail(f"{program} --version printed {out!r}, expected '{program} {version}...'")
        return
    if program in VERSION_PENDING:
        print(f"NOTE: {program} has no --version in this tree yet (status {status})")
        return
    fail(f"{program} --version: status {status}: {out}{err}")


def check_programs_run(root, version):
    bin_dir = root / "usr/bin"
    for program in ["wuxtool", "wuxstation", "wuxctl", "wuxsim"]:
        check_version(bin_dir, program, version)

    result = run([str(bin_dir / "wuxctl"), "ports"])
    if result.returncode != 0:
        fail(f"wuxctl ports: status {result.returncode}: {result.stderr}")

    # The unpacked wuxctl reads the unpacked wuxsim: both programs work from the package.
    sim = subprocess.Popen([str(bin_dir / "wuxsim")], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        line = sim.stdout.readline()
        if not line.startswith("PORT "):
            fail(f"wuxsim printed {line!r} instead of its PORT line")
        else:
            result = run([str(bin_dir / "wuxctl"), "--port", line.split()[1], "read"], timeout=60)
            if result.returncode != 0 or "Network 1:" not in result.stdout:
                fail(f"wuxctl read against wuxsim: status {result.returncode}\n"
                     f"{result.stdout}{result.stderr}")
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)

    # The window starts and keeps running until it is stopped.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    window = subprocess.Popen([str(bin_dir / "wuxtool")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=env)
    try:
        window.wait(timeout=3)
        fail(f"wuxtool ended at once with status {window.returncode}: {window.stderr.read()}")
    except subprocess.TimeoutExpired:
        window.terminate()
        window.wait(timeout=10)

    # The station window starts, and SIGTERM ends it with status 0.
    station = subprocess.Popen([str(bin_dir / "wuxstation"), "--records", "none"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=env)
    try:
        station.wait(timeout=3)
        fail(f"wuxstation ended at once with status {station.returncode}: {station.stderr.read()}")
    except subprocess.TimeoutExpired:
        station.terminate()
        if station.wait(timeout=10) != 0:
            fail(f"wuxstation ended with status {station.returncode} on SIGTERM")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, work, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    missing = sorted({package for tool, package in TOOLS.items() if not shutil.which(tool)})
    if missing:
        print(f"error: the package test needs {' '.join(missing)}; install them with "
              f"tools/ensure-packages.sh {' '.join(missing)}", file=sys.stderr)
        return 1

    with Step("build the package (tools/package.sh)"):
        result = subprocess.run([str(source / "tools/package.sh"), "--build-dir",
                                 str(work / "build")], capture_output=True, text=True,
                                timeout=1500)
        if result.returncode != 0:
            print(result.stderr[-6000:], file=sys.stderr)
            fail(f"tools/package.sh failed with status {result.returncode}")
            return 1
        deb = pathlib.Path(result.stdout.strip().splitlines()[-1])
        if deb.name != f"wux-tool_{version}_amd64.deb" or not deb.is_file():
            fail(f"tools/package.sh printed {deb}, expected .../wux-tool_{version}_amd64.deb")
            return 1
        # Built without tests, the tree needs neither GoogleTest nor Qt's test library.
        cache = (work / "build/CMakeCache.txt").read_text()
        for needless in ["GTest_DIR", "Qt6Test_DIR"]:
            if needless in cache:
                fail(f"the build without tests looked for {needless.removesuffix('_DIR')}")
        if "warning:" in result.stderr:
            fail("the Release build has warnings:\n" + "\n".join(
                line for line in result.stderr.splitlines() if "warning:" in line))

    with tempfile.TemporaryDirectory(prefix="wux-package-") as unpacked:
        root = pathlib.Path(unpacked)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        with Step("control fields and file list"):
            check_package_fields(deb, version)
            check_file_list(deb)
        with Step("desktop entry and metainfo"):
            check_desktop_entry(root)
            check_metainfo(root)
            check_desktop_entry(root, "wuxstation", "Wux Station")
            check_metainfo(root, "wuxstation", STATION_APPSTREAM_ID, screenshot=False)
        with Step("manual pages"):
            check_manual_pages(root, source)
        with Step("udev rule"):
            check_udev_rule(root, work / "build")
        with Step("lintian"):
            check_lintian(deb)
        with Step("programs from the package"):
            check_programs_run(root, version)

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("the package holds what it should")
    return 0


if __name__ == "__main__":
    sys.exit(main())
