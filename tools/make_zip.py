#!/usr/bin/env python3
"""Zips a folder the same way every time: entries sorted, each with the time SOURCE_DATE_EPOCH
(else the last commit's, else 1980-01-01), no access or change times, modes 0644 (0755 for an
executable file), no owner. The folder's files are given that time too, for what else is made of them (the
installer keeps each file's time).

    tools/make_zip.py OUT.zip FOLDER     (the entries are FOLDER's name and what it holds)
"""

import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path


def epoch() -> int:
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        return int(subprocess.run(["git", "log", "-1", "--format=%ct"], capture_output=True,
                                  text=True, check=True, cwd=Path(__file__).parent).stdout)
    except (OSError, ValueError, subprocess.CalledProcessError):
        return 0


def main() -> None:
    out, folder = Path(sys.argv[1]), Path(sys.argv[2])
    stamp = time.gmtime(max(epoch(), 315532800))[:6]  # a zip's times begin in 1980
    paths = sorted(p for p in folder.rglob("*"))
    with zipfile.ZipFile(f"{out}.part", "w") as archive:
        for path in paths:
            name = path.relative_to(folder.parent).as_posix()
            if path.is_dir():
                info = zipfile.ZipInfo(name + "/", date_time=stamp)
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
            archive.writestr(info, path.read_bytes(), compresslevel=9)
    os.replace(f"{out}.part", out)
    seconds = max(epoch(), 315532800)
    for path in paths:
        os.utime(path, (seconds, seconds), follow_symlinks=False)


if __name__ == "__main__":
    main()
