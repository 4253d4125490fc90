#!/usr/bin/env python3
"""Makes the Python wheel of the tarvel module with the library inside it, the same bytes for
the same inputs: sorted entries, every time SOURCE_DATE_EPOCH (else 1980-01-01), fixed modes.

    tools/make_wheel.py --library libtarvel.so.1 [--vendor LIB=COPYRIGHT]... --out DIR
    tools/make_wheel.py --library tarvel.dll --out DIR

A Linux library goes into the package folder with the libraries it needs that a manylinux
system does not promise (--vendor: libudev.so.1, libnettle.so.8, each with its copyright file),
found there through a RUNPATH of $ORIGIN (patchelf). The platform tag follows from the files:
manylinux_2_N of the newest glibc symbol version any of them needs, on the architecture their
ELF header names; win_amd64 for the DLL. Prints the wheel's path.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODULE_FILES = ("__init__.py", "pytest_plugin.py", "py.typed")
# What every manylinux system provides, whatever else a library needs must travel with it.
SYSTEM_LIBRARIES = re.compile(
    r"^(libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s)\.so\.\d+$|^ld-linux[-\w.]*\.so\.\d+$")
MACHINES = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64", "ARM": "armv7l"}


def library_version() -> str:
    header = (ROOT / "include" / "tarvel.h").read_text()
    parts = [re.search(rf"^#define TARVEL_VERSION_{p} (\d+)$", header, re.M).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def needed(path: Path) -> list:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", str(path)))


def linux_tag(files: list) -> str:
    machines = {re.search(r"Machine:\s+(.+)", readelf("-h", str(f))).group(1).strip()
                for f in files}
    if len(machines) != 1 or next(iter(machines)) not in MACHINES:
        sys.exit(f"make_wheel: the libraries are not of one known machine: {sorted(machines)}")
    newest = max((tuple(map(int, v.split("."))) for f in files
                  for v in re.findall(r"Name: GLIBC_(\d+\.\d+)", readelf("-V", str(f)))),
                 default=(2, 17))
    return f"manylinux_{newest[0]}_{newest[1]}_{MACHINES[machines.pop()]}"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, type=Path)
    parser.add_argument("--vendor", action="append", default=[], metavar="LIB=COPYRIGHT")
    parser.add_argument("--out", required=True, type=Path)
    options = parser.parse_args()

    version = library_version()
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    stamp = time.gmtime(epoch)[:6]
    files = {}  # name in the wheel -> (bytes, executable)
    for name in MODULE_FILES:
        files[f"tarvel/{name}"] = ((ROOT / "python" / "tarvel" / name).read_bytes(), False)
    dist_info = f"tarvel-{version}.dist-info"
    licences = {"LICENSE": (ROOT / "LICENSE").read_bytes()}

    with tempfile.TemporaryDirectory() as work:
        if options.library.suffix.lower() == ".dll":
            tag = "win_amd64"
            files["tarvel/tarvel.dll"] = (options.library.read_bytes(), True)
            if options.vendor:
                sys.exit("make_wheel: tarvel.dll needs nothing beside it")
        else:
            library = Path(work) / "libtarvel.so.1"
            shutil.copyfile(options.library, library)
            vendored = []
            for entry in options.vendor:
                path, _, copyright_file = entry.partition("=")
                vendored.append(Path(path))
                licences[f"LICENSE.{Path(path).name}"] = Path(copyright_file).read_bytes()
            names = {p.name for p in vendored} | {"libtarvel.so.1"}
            for path in [options.library, *vendored]:
                missing = [n for n in needed(path) if n not in names and not SYSTEM_LIBRARIES.match(n)]
                if missing:
                    sys.exit(f"make_wheel: {path.name} needs {', '.join(missing)}: vendor them")
            subprocess.run(["patchelf", "--set-rpath", "$ORIGIN", str(library)], check=True)
            tag = linux_tag([library, *vendored])
            files["tarvel/libtarvel.so.1"] = (library.read_bytes(), True)
            for path in vendored:
                files[f"tarvel/{path.name}"] = (path.read_bytes(), True)

    metadata = (ROOT / "packaging" / "python" / "METADATA.in").read_text()
    metadata = metadata.replace("@TARVEL_LIBRARY_VERSION@", version)
    metadata += ("Classifier: License :: OSI Approved :: MIT License\n"
                 "Classifier: Framework :: Pytest\n"
                 "Description-Content-Type: text/plain\n\n"
                 "Flashes Tarvel devices through their bootloader (Ethernet UDP, serial, USB HID)\n"
                 "with the libtarvel library this wheel carries; its pytest plugin flashes the\n"
                 "boards a test session names.\n")
    files[f"{dist_info}/METADATA"] = (metadata.encode(), False)
    files[f"{dist_info}/WHEEL"] = ((
        "Wheel-Version: 1.0\nGenerator: tarvel make_wheel\nRoot-Is-Purelib: false\n"
        f"Tag: py3-none-{tag}\n").encode(), False)
    for name in ("entry_points.txt", "top_level.txt"):
        files[f"{dist_info}/{name}"] = ((ROOT / "packaging" / "python" / name).read_bytes(), False)
    for name, data in licences.items():
        files[f"{dist_info}/{name}"] = (data, False)

    # The package first, its metadata after, RECORD last.
    order = sorted(files, key=lambda n: (n.startswith(dist_info), n))
    record = "\n".join([record_line(n, files[n][0]) for n in order] + [f"{dist_info}/RECORD,,"])
    files[f"{dist_info}/RECORD"] = ((record + "\n").encode(), False)
    order.append(f"{dist_info}/RECORD")

    options.out.mkdir(parents=True, exist_ok=True)
    wheel = options.out / f"tarvel-{version}-py3-none-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for name in order:
            data, executable = files[name]
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            archive.writestr(info, data, compresslevel=9)
    print(wheel)


if __name__ == "__main__":
    main()
