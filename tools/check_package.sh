#!/usr/bin/env bash
# Checks the Debian package that ./run package built, without installing it: its contents,
# the extracted programs (info on the example, --version of each), the manual pages (rendered
# without a warning) and lintian (fails on errors; warnings are listed).
#   tools/check_package.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
deb=$(ls "$build"/tarvel-update_*_*.deb | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "check: $deb"

dpkg-deb -c "$deb" >"$work/contents"
missing=0
for path in ./usr/bin/tarvel-flash ./usr/bin/tarvel-sim ./usr/bin/tarvel-update \
    ./usr/share/man/man1/tarvel-flash.1.gz ./usr/share/man/man1/tarvel-sim.1.gz \
    ./usr/share/man/man1/tarvel-update.1.gz ./usr/lib/udev/rules.d/70-tarvel-update.rules \
    ./usr/share/bash-completion/completions/tarvel-flash \
    ./usr/share/applications/tarvel-update.desktop \
    ./usr/share/icons/hicolor/64x64/apps/tarvel-update.png \
    ./usr/share/doc/tarvel-update/copyright ./usr/share/doc/tarvel-update/changelog.gz; do
    if ! awk '{print $6}' "$work/contents" | grep -qx -- "$path"; then
        echo "check: missing from the package: $path" >&2
        missing=1
    fi
done
((missing == 0))
depends=$(dpkg-deb -f "$deb" Depends)
echo "check: Depends: $depends"
grep -q 'libhidapi-hidraw0' <<<"$depends"
grep -q 'libqt6widgets6' <<<"$depends"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/tarvel-flash" info examples/blinky.hex >"$work/info"
grep -qx 'crc: 0x0FD2' "$work/info"
version=$(dpkg-deb -f "$deb" Version)
for program in tarvel-flash tarvel-sim tarvel-update; do
    QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/$program" --version >"$work/version"
    grep -qF " $version (" "$work/version" || { cat "$work/version"; exit 1; }
    echo "check: $program --version: $(cat "$work/version")"
done
grep -q 'TAG+="uaccess"' "$work/root/usr/lib/udev/rules.d/70-tarvel-update.rules"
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
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E:' "$work/lintian"; then
    echo "check: lintian reports errors" >&2
    exit 1
fi
echo "check: package ok ($(wc -l <"$work/contents") entries)"
