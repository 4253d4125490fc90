#!/usr/bin/env bash
# Checks the Debian packages that ./run package built, without installing them: their contents
# and dependencies (none on Qt for tarvel-flash), the MIT licence, tarvel-flash alone extracted
# (info on the example, --version, a flash of the simulator it carries), tarvel-update's
# --version, the library's three packages extracted together (the C example built with their
# pkg-config file and the Python module, both flashing the simulator; the pytest plugin's entry
# point), the manual pages (rendered without a warning), lintian and blhc.
#   tools/check_package.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
flash_deb=$(ls "$build"/tarvel-flash_*_*.deb | head -1)
update_deb=$(ls "$build"/tarvel-update_*_*.deb | head -1)
lib_deb=$(ls "$build"/libtarvel1_*_*.deb | head -1)
dev_deb=$(ls "$build"/libtarvel-dev_*_*.deb | head -1)
python_deb=$(ls "$build"/python3-tarvel_*_all.deb | head -1)
work=$(mktemp -d)
source tools/sim_helpers.sh
trap 'stop_sim; rm -rf "$work"' EXIT
echo "check: $flash_deb $update_deb"

# has DEB PATH...: each path is in the package.
has() {
    local deb=$1 path missing=0
    shift
    dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
    for path in "$@"; do
        if ! grep -qx -- "$path" "$work/contents"; then
            echo "check: missing from $(basename "$deb"): $path" >&2
            missing=1
        fi
    done
    ((missing == 0))
}
has "$flash_deb" ./usr/bin/tarvel-flash ./usr/bin/tarvel-sim \
    ./usr/share/man/man1/tarvel-flash.1.gz ./usr/share/man/man1/tarvel-sim.1.gz \
    ./usr/lib/udev/rules.d/70-tarvel-update.rules ./usr/share/bash-completion/completions/tarvel-flash \
    ./usr/share/doc/tarvel-flash/copyright ./usr/share/doc/tarvel-flash/changelog.gz
has "$update_deb" ./usr/bin/tarvel-update ./usr/share/man/man1/tarvel-update.1.gz \
    ./usr/share/applications/tarvel-update.desktop ./usr/share/icons/hicolor/64x64/apps/tarvel-update.png \
    ./usr/share/doc/tarvel-update/copyright ./usr/share/doc/tarvel-update/changelog.gz
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The library's own version, as its header declares it.
library_version=$(sed -n 's/^#define TARVEL_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/tarvel.h |
    paste -sd.)
has "$lib_deb" "./usr/lib/$multiarch/libtarvel.so.1" ./usr/share/doc/libtarvel1/copyright \
    ./usr/share/doc/libtarvel1/changelog.gz
has "$dev_deb" ./usr/include/tarvel.h "./usr/lib/$multiarch/libtarvel.so" \
    "./usr/lib/$multiarch/pkgconfig/tarvel.pc" "./usr/lib/$multiarch/cmake/Tarvel/TarvelConfig.cmake" \
    ./usr/share/man/man3/tarvel.3.gz ./usr/share/doc/libtarvel-dev/examples/flash.c \
    ./usr/share/doc/libtarvel-dev/copyright ./usr/share/doc/libtarvel-dev/html/index.html \
    ./usr/share/doc/libtarvel-dev/html/tarvel-flash.html \
    ./usr/share/doc/libtarvel-dev/html/search/search_index.json
has "$python_deb" ./usr/lib/python3/dist-packages/tarvel/__init__.py \
    ./usr/lib/python3/dist-packages/tarvel/pytest_plugin.py \
    "./usr/lib/python3/dist-packages/tarvel-$library_version.dist-info/entry_points.txt" \
    ./usr/share/doc/python3-tarvel/copyright
grep -qF "libtarvel1 (= " <<<"$(dpkg-deb -f "$dev_deb" Depends)"
grep -qF "libtarvel1 (>= " <<<"$(dpkg-deb -f "$python_deb" Depends)"
if dpkg-deb -f "$lib_deb" Depends | grep -qi qt; then
    echo "check: libtarvel1 depends on Qt" >&2
    exit 1
fi
version=$(dpkg-deb -f "$flash_deb" Version)
flash_depends=$(dpkg-deb -f "$flash_deb" Depends)
update_depends=$(dpkg-deb -f "$update_deb" Depends)
echo "check: tarvel-flash Depends: $flash_depends"
echo "check: tarvel-update Depends: $update_depends"
grep -q 'libhidapi-hidraw0' <<<"$flash_depends"
if grep -qi 'qt' <<<"$flash_depends"; then
    echo "check: tarvel-flash depends on Qt" >&2
    exit 1
fi
grep -qF "tarvel-flash (= $version)" <<<"$update_depends"
grep -q 'libqt6widgets6' <<<"$update_depends"
for deb in "$flash_deb" "$update_deb" "$lib_deb" "$dev_deb" "$python_deb"; do
    # Read whole first: grep -q would leave while tar still writes, and pipefail would count
    # tar's broken pipe as a missing licence.
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/doc/*/copyright')
    grep -q '^License: Expat' <<<"$copyright" || { echo "check: $(basename "$deb"): no MIT (Expat) licence" >&2; exit 1; }
done

# tarvel-flash alone, extracted: it works, and flashes the simulator it carries.
dpkg-deb -x "$flash_deb" "$work/root"
"$work/root/usr/bin/tarvel-flash" info examples/blinky.hex >"$work/info"
grep -qx 'crc: 0x0FD2' "$work/info"
for program in tarvel-flash tarvel-sim; do
    "$work/root/usr/bin/$program" --version >"$work/version"
    grep -qF " $version (" "$work/version" || { cat "$work/version"; exit 1; }
    echo "check: $program --version: $(cat "$work/version")"
done
start_sim "$work/root/usr/bin" "$work" --max-seconds 60
"$work/root/usr/bin/tarvel-flash" flash examples/blinky.hex --udp "$sim_target" --quiet >"$work/flash.out" 2>&1
grep -q 'Verification successfull' "$work/flash.out"
echo "check: the extracted tarvel-flash flashed the extracted tarvel-sim: verified"
stop_sim

# The library's packages extracted beside it: the C example builds from what the -dev package
# says, and it and the Python module flash the extracted simulator.
for deb in "$lib_deb" "$dev_deb" "$python_deb"; do
    dpkg-deb -x "$deb" "$work/root"
done
libdir=$work/root/usr/lib/$multiarch
PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror "$work/root/usr/share/doc/libtarvel-dev/examples/flash.c" \
    $(PKG_CONFIG_PATH=$PKG_CONFIG_PATH pkg-config --cflags --libs tarvel) -o "$work/flash-c"
start_sim "$work/root/usr/bin" "$work" --max-seconds 60
LD_LIBRARY_PATH=$libdir "$work/flash-c" "udp:$sim_target" examples/blinky.hex >"$work/c.out"
grep -q "flashed and verified" "$work/c.out"
echo "check: the C example, built with the extracted libtarvel-dev, flashed the simulator"
PYTHONPATH=$work/root/usr/lib/python3/dist-packages TARVEL_LIBRARY=$libdir/libtarvel.so.1 \
    /usr/bin/python3 -c '
import sys, importlib.metadata as m, tarvel
plugins = {e.name: e.value for e in m.entry_points(group="pytest11")}
assert plugins.get("tarvel.pytest_plugin") == "tarvel.pytest_plugin", plugins
assert tarvel.__version__ == tarvel.library_version(), (tarvel.__version__, tarvel.library_version())
fw = tarvel.Firmware("examples/blinky.hex")
with tarvel.open("udp:" + sys.argv[1]) as device:
    device.flash(fw)
    assert device.verify(fw) == fw.crc
print("check: the Python module from python3-tarvel flashed the simulator; pytest11 entry point found")
' "$sim_target"
# The pytest plugin both ways: found through its entry point, and named with -p as well.
for plugin_option in "" "-p tarvel.pytest_plugin"; do
    # shellcheck disable=SC2086 # the option is two words or none
    (cd "$work" && PYTHONPATH=$work/root/usr/lib/python3/dist-packages \
        TARVEL_LIBRARY=$libdir/libtarvel.so.1 PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider $plugin_option \
        "$OLDPWD/tests/python/project" --tarvel-firmware "$OLDPWD/examples/blinky.hex" \
        --tarvel-target "udp:$sim_target") >"$work/plugin.out" 2>&1 ||
        { cat "$work/plugin.out"; exit 1; }
    grep -q "2 passed" "$work/plugin.out" || { cat "$work/plugin.out"; exit 1; }
    echo "check: the installed pytest plugin (${plugin_option:-its entry point}) flashed the simulator"
done
stop_sim

dpkg-deb -x "$update_deb" "$work/root"
QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/tarvel-update" --version >"$work/version"
grep -qF " $version (" "$work/version" || { cat "$work/version"; exit 1; }
echo "check: tarvel-update --version: $(cat "$work/version")"
grep -q 'GROUP="plugdev", TAG+="uaccess"' "$work/root/usr/lib/udev/rules.d/70-tarvel-update.rules"
# The completion offers the commands, the options, and the files and folders of examples/.
completions=$(cd examples && bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    t() {
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _tarvel_flash; echo "${COMPREPLY[*]}"
    }
    t tarvel-flash ""; t tarvel-flash station bl; t tarvel-flash --ser; t tarvel-flash --baud 5
    t tarvel-flash --usb po; t tarvel-flash history --s; t tarvel-flash flash --res
' - "$work/root/usr/share/bash-completion/completions/tarvel-flash")
expected="info list version erase program verify flash run station history
blinky.hex
--serial --serial-number --serial-number-file --serial-number-start
57600
port=
--serial-number --since --status --summary
--results"
[ "$completions" = "$expected" ] || { echo "check: completion gave: $completions" >&2; exit 1; }

for page in "$work"/root/usr/share/man/man1/*.1.gz "$work"/root/usr/share/man/man3/*.3.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    if [ -n "$warnings" ]; then
        echo "check: $(basename "$page"): $warnings" >&2
        exit 1
    fi
done

# Lintian on the source package and the five binaries (errors and warnings fail the check;
# infos and pedantic notes are shown), and blhc on the build's log: every compile and link line
# with Debian's flags and hardening.
changes=$(ls "$build"/tarvel-update_*.changes | head -1)
lintian --tag-display-limit 0 -I --pedantic --fail-on error,warning "$changes" >"$work/lintian" 2>&1 ||
    { grep -v 'root privileges' "$work/lintian" >&2; echo "check: lintian: $changes" >&2; exit 1; }
grep -v 'root privileges' "$work/lintian" || true
blhc --all "$build/dpkg-buildpackage.log" >"$work/blhc" 2>&1 ||
    { cat "$work/blhc" >&2; echo "check: blhc: $build/dpkg-buildpackage.log" >&2; exit 1; }
echo "check: lintian (source and binaries) and blhc (hardening flags of every build line) clean"
echo "check: packages ok:" $(for deb in "$flash_deb" "$update_deb" "$lib_deb" "$dev_deb" "$python_deb"; do
    echo "$(basename "$deb") $(stat -c %s "$deb") bytes,"; done)
