#!/usr/bin/env bash
# The library built alone (TARVEL_BUILD_CLI=OFF, no window, no benchmarks), as a program that
# links libtarvel builds it: the configuration looks for none of the command line's own
# dependencies (CLI11; nlohmann-json, header-only, is the record's, which the
# library keeps too), builds libtarvel and installs it with its header and its manual page, and
# no command-line program.
#   tools/check_library_alone.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_WERROR=ON \
    -DTARVEL_BUILD_CLI=OFF -DTARVEL_BUILD_UI=OFF -DTARVEL_BUILD_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
for dependency in CLI11_DIR HTTPLIB_FOUND; do
    if grep -q "^$dependency" "$work/build/CMakeCache.txt"; then
        echo "check: the library alone looked for $dependency" >&2
        exit 1
    fi
done
cmake --build "$work/build" -j "${JOBS:-2}" >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
DESTDIR="$work/root" cmake --install "$work/build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
for file in usr/include/tarvel.h usr/share/man/man3/tarvel.3.gz; do
    [ -e "$work/root/$file" ] || { echo "check: the library alone installs no $file" >&2; exit 1; }
done
ls "$work"/root/usr/lib/*/libtarvel.so.1 >/dev/null 2>&1 || ls "$work"/root/usr/lib/libtarvel.so.1 >/dev/null 2>&1 ||
    { echo "check: the library alone installs no libtarvel.so.1" >&2; exit 1; }
if [ -e "$work/root/usr/bin/tarvel-flash" ] || [ -e "$work/root/usr/bin/tarvel-sim" ]; then
    echo "check: the library alone installs a command-line program" >&2
    exit 1
fi
echo "check: the library alone: configured without CLI11; libtarvel, tarvel.h and tarvel(3) installed, no program"
