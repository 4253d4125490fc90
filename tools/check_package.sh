#!/usr/bin/env bash
# Checks the two Debian packages that ./run package built, without installing them: their
# contents and dependencies (none on Qt for tarvel-flash), the MIT licence, tarvel-flash alone
# extracted (info on the example, --version, a flash of the simulator it carries), tarvel-update's
# --version, the manual pages (rendered without a warning) and lintian (fails on errors; warnings
# are listed).
#   tools/check_package.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
flash_deb=$(ls "$build"/tarvel-flash_*_*.deb | head -1)
update_deb=$(ls "$build"/tarvel-update_*_*.deb | head -1)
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
for deb in "$flash_deb" "$update_deb"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/doc/*/copyright' |
        grep -q '^License: Expat' || { echo "check: $(basename "$deb"): no MIT (Expat) licence" >&2; exit 1; }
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

dpkg-deb -x "$update_deb" "$work/root"
QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/tarvel-update" --version >"$work/version"
grep -qF " $version (" "$work/version" || { cat "$work/version"; exit 1; }
echo "check: tarvel-update --version: $(cat "$work/version")"
grep -q 'GROUP="plugdev", TAG+="uaccess"' "$work/root/usr/lib/udev/rules.d/70-tarvel-update.rules"
# The completion offers the commands, the options and the .hex files of examples/.
completions=$(cd examples && bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    t() {
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _tarvel_flash; echo "${COMPREPLY[*]}"
    }
    t tarvel-flash ""; t tarvel-flash flash ""; t tarvel-flash --ser; t tarvel-flash --baud 5
' - "$work/root/usr/share/bash-completion/completions/tarvel-flash")
expected="info list version erase program verify flash run
blinky.hex
--serial
57600"
[ "$completions" = "$expected" ] || { echo "check: completion gave: $completions" >&2; exit 1; }

for page in "$work"/root/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    if [ -n "$warnings" ]; then
        echo "check: $(basename "$page"): $warnings" >&2
        exit 1
    fi
done

# Lintian: errors fail the check; warnings and notes are shown.
for deb in "$flash_deb" "$update_deb"; do
    lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
    cat "$work/lintian"
    if grep -q '^E:' "$work/lintian"; then
        echo "check: lintian reports errors for $(basename "$deb")" >&2
        exit 1
    fi
done
echo "check: packages ok: $(basename "$flash_deb") $(stat -c %s "$flash_deb") bytes," \
    "$(basename "$update_deb") $(stat -c %s "$update_deb") bytes"
