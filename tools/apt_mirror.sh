#!/usr/bin/env bash
# Prints the address of the Debian archive that this machine's apt uses: the first one its
# sources name that is not the security archive (deb822 .sources files first, then one-line
# .list files). A fetch made with it goes where apt's own go: the site's mirror or proxy, not a
# host written into the code. Exit 1, printing nothing, when apt names none.
#   tools/apt_mirror.sh
set -euo pipefail
shopt -s nullglob
{
    for f in /etc/apt/sources.list.d/*.sources; do
        sed -n 's/^URIs:[[:space:]]*//p' "$f" | tr -s ' \t' '\n'
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        # deb [options] URI SUITE COMPONENTS...
        sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]*\)\?\([^[:space:]]\+\).*/\2/p' "$f"
    done
} | grep -v -e security -e '^$' | head -1 | sed 's:/*$::' | grep . || exit 1
