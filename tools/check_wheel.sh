#!/usr/bin/env bash
# Checks a Linux wheel of this machine's architecture as a pip user takes it: installed offline
# (pip install --no-index) into a fresh virtual environment, with no TARVEL_LIBRARY and nothing
# of ours on the library path, the module loads the library inside the wheel (which takes the
# libraries the wheel carries beside it) and flashes the simulator, and its pytest plugin
# (found through the wheel's entry point) flashes it too. The wheel's metadata: version,
# licence, entry point; its RECORD matches every file.
#   tools/check_wheel.sh WHEEL BUILD_DIR   (BUILD_DIR: where tarvel-sim is)
set -euo pipefail
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(cd "$2" && pwd)
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
unset TARVEL_LIBRARY PYTHONPATH LD_LIBRARY_PATH
if ldconfig -p | grep -q 'libtarvel\.so\.1 '; then
    echo "check: this machine has libtarvel.so.1 installed; the wheel's own must still be the one loaded"
fi

# Debian's pytest through the system's site packages; the module from the wheel alone.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check -q "$wheel"
py=$work/venv/bin/python
# The libraries the wheel carries are the ones its library takes (RUNPATH $ORIGIN).
package=$("$py" -c 'import os, tarvel; print(os.path.dirname(tarvel.__file__))')
for lib in libudev.so.1 libnettle.so.8; do
    ldd "$package/libtarvel.so.1" | grep -q "^[[:space:]]*$lib => $package/$lib " ||
        { ldd "$package/libtarvel.so.1" >&2; echo "check: $lib is not taken from the wheel" >&2; exit 1; }
done
library_version=$(sed -n 's/^#define TARVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/tarvel.h |
    paste -sd.)
start_sim "$build" "$work" --max-seconds 120
(cd "$work" && "$py" - "$sim_target" "$root/examples/blinky.hex" "$library_version") <<'PY'
import importlib.metadata as m, os, sys, tarvel
target, firmware, version = sys.argv[1:]
here = os.path.dirname(tarvel.__file__)
assert here.startswith(sys.prefix), (here, sys.prefix)
assert tarvel.library_path() == os.path.join(here, "libtarvel.so.1"), tarvel.library_path()
assert tarvel.library_version() == tarvel.__version__ == version
meta = m.metadata("tarvel")
assert meta["Version"] == version and meta["License"] == "MIT", dict(meta)
plugins = {e.name: e.value for e in m.entry_points(group="pytest11")}
assert plugins.get("tarvel.pytest_plugin") == "tarvel.pytest_plugin", plugins
files = m.files("tarvel")
assert any(str(f).endswith("LICENSE") for f in files)
for f in files:  # every file as its RECORD line says
    if f.hash:
        assert f.hash.value, f
        import base64, hashlib
        digest = base64.urlsafe_b64encode(hashlib.sha256(f.read_binary()).digest()).rstrip(b"=")
        assert digest.decode() == f.hash.value, f
fw = tarvel.Firmware(firmware)
with tarvel.open("udp:" + target) as device:
    device.flash(fw)
    assert device.verify(fw) == fw.crc
print("check: the wheel's module flashed the simulator with the library inside the wheel:",
      tarvel.library_path())
PY
(cd "$work" && PYTHONDONTWRITEBYTECODE=1 "$py" -m pytest -q -p no:cacheprovider \
    "$root/tests/python/project" --tarvel-firmware "$root/examples/blinky.hex" \
    --tarvel-target "udp:$sim_target") >"$work/plugin.out" 2>&1 || { cat "$work/plugin.out"; exit 1; }
grep -q "2 passed" "$work/plugin.out" || { cat "$work/plugin.out"; exit 1; }
echo "check: the wheel's pytest plugin (its entry point) flashed the simulator"
stop_sim
