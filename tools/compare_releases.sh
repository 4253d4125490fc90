#!/usr/bin/env bash
# Compares two release folders (./run release --check): the same files, byte for byte
# (SHA256SUMS.asc aside: it carries the time it was made). Names each file that differs and,
# inside a package, zip or wheel, the members that differ, then fails.
#   tools/compare_releases.sh DIST_A DIST_B
set -euo pipefail
a=$1 b=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names() { (cd "$1" && find . -type f ! -name SHA256SUMS.asc -printf '%P\n' | LC_ALL=C sort); }
if ! diff <(names "$a") <(names "$b") >"$work/names"; then
    echo "compare: the two releases hold different files:" >&2
    cat "$work/names" >&2
    exit 1
fi
unpack() { # unpack FILE DIR: the members of a package, zip or wheel
    mkdir -p "$2"
    case $1 in
    *.deb) dpkg-deb -R "$1" "$2" ;;
    *.zip | *.whl) (cd "$2" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$1") ;;
    esac
}
differ=0
while read -r name; do
    cmp -s "$a/$name" "$b/$name" && continue
    differ=1
    echo "compare: $name differs" >&2
    case $name in
    *.deb | *.zip | *.whl)
        unpack "$(realpath "$a/$name")" "$work/a/$name"
        unpack "$(realpath "$b/$name")" "$work/b/$name"
        diff -rq "$work/a/$name" "$work/b/$name" >&2 || true
        ;;
    esac
done < <(names "$a")
[ "$differ" = 0 ] || exit 1
echo "compare: $(names "$a" | wc -l) files, byte for byte the same (SHA256SUMS.asc aside: an" \
    "OpenPGP signature carries the time it was made):" >&2
names "$a" | sed 's/^/compare:   /' >&2
