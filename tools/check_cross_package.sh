#!/usr/bin/env bash
# Checks the packages of a cross build (./run cross ARCH) as a Raspberry Pi would take them:
# tarvel-flash, libtarvel1 and libtarvel-dev are built for ARCH, hold their files and pass
# lintian; then a fresh Debian 12 root of ARCH (debootstrap, run through qemu-user) installs
# tarvel-flash with apt, with the dependencies apt brings, and its tarvel-flash flashes the
# host's simulator on 127.0.0.1, verified against the image the host's build computes.
#   tools/check_cross_package.sh CROSS_BUILD_DIR ARCH HOST_BUILD_DIR
# The root made by debootstrap is kept as a tarball in ~/.cache/tarvel-fw-update/roots and
# unpacked anew for every run; remove it to start from the mirror again.
set -euo pipefail
cross=$1 arch=$2 host=$3
cd "$(dirname "$0")/.."
flash_deb=$(ls "$cross"/tarvel-flash_*_"$arch".deb | head -1)
lib_deb=$(ls "$cross"/libtarvel1_*_"$arch".deb | head -1)
dev_deb=$(ls "$cross"/libtarvel-dev_*_"$arch".deb | head -1)
work=$(mktemp -d)
source tools/sim_helpers.sh
mounted=()
cleanup() {
    stop_sim
    local m
    for m in "${mounted[@]}"; do
        umount -l "$m" 2>/dev/null || true
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

for deb in "$flash_deb" "$lib_deb" "$dev_deb"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        { echo "check: $deb is not for $arch" >&2; exit 1; }
done
dpkg-deb -x "$flash_deb" "$work/extracted"
file -L "$work/extracted/usr/bin/tarvel-flash" >"$work/file.txt"
grep -q 'ELF.*ARM' "$work/file.txt" ||
    { file "$work/extracted/usr/bin/tarvel-flash" >&2; exit 1; }
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# Listed whole before grep reads them: a grep that leaves early would break the listing's pipe.
dpkg-deb -c "$lib_deb" >"$work/lib.list"
grep -q "usr/lib/$multiarch/libtarvel.so.1" "$work/lib.list" ||
    { echo "check: $lib_deb has no usr/lib/$multiarch/libtarvel.so.1" >&2; exit 1; }
dpkg-deb -c "$dev_deb" >"$work/dev.list"
grep -q "usr/lib/$multiarch/pkgconfig/tarvel.pc" "$work/dev.list" ||
    { echo "check: $dev_deb has no tarvel.pc" >&2; exit 1; }
echo "check: $(basename "$flash_deb") $(basename "$lib_deb") $(basename "$dev_deb"): built for $arch"
changes=$(ls "$cross"/tarvel-update_*_"$arch".changes | head -1)
lintian --fail-on error,warning "$changes" >"$work/lintian" 2>&1 ||
    { cat "$work/lintian" >&2; exit 1; }
echo "check: lintian: no error, no warning"

# A fresh root of the target's architecture, as debootstrap makes it (once; then from the cache).
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarvel-fw-update/roots
tarball=$cache/bookworm-$arch.tar
if [ ! -f "$tarball" ]; then
    mkdir -p "$cache"
    echo "check: making a Debian 12 $arch root with debootstrap (once; a few minutes)" >&2
    mirror=$(bash tools/apt_mirror.sh) ||
        { echo "check: apt's sources name no Debian archive for debootstrap" >&2; exit 1; }
    debootstrap --arch="$arch" --variant=minbase bookworm "$work/bootstrap" \
        "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log" >&2; exit 1; }
    rm -rf "$work/bootstrap/var/cache/apt/archives/"*.deb
    tar -C "$work/bootstrap" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf --one-file-system "$work/bootstrap"
fi
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs"
cp "$flash_deb" "$root/tmp/debs/"
cp examples/blinky.hex "$root/tmp/blinky.hex"
chroot "$root" apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "/tmp/debs/$(basename "$flash_deb")" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
echo "check: apt installed $(basename "$flash_deb") in a fresh $arch root:" \
    "$(chroot "$root" tarvel-flash --version)"

# The host's simulator, flashed from the root's tarvel-flash over the shared loopback.
"$host/tarvel-flash" info examples/blinky.hex --write-image "$work/expected.bin" >/dev/null
start_sim "$host" "$work" --max-seconds 120 --dump "$work/flash.bin"
chroot "$root" tarvel-flash flash /tmp/blinky.hex --udp "$sim_target" --quiet >"$work/flash.out" 2>&1 ||
    { cat "$work/flash.out" >&2; exit 1; }
stop_sim
grep -q 'Verification successfull' "$work/flash.out"
cmp -s "$work/flash.bin" "$work/expected.bin" ||
    { echo "check: the simulator's flash is not the image" >&2; exit 1; }
echo "check: the $arch tarvel-flash in that root flashed the host's simulator: verified, the" \
    "flash equals the image byte for byte"
