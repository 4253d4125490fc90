#!/usr/bin/env bash
# The C interface's ABI against the baseline kept in the tree (abi/libtarvel.abi, abidw's).
# A change that breaks existing callers fails; added functions pass. To take a new baseline on
# purpose:  tests/library/abi_check.sh build/libtarvel.so.1 . --update
#   abi_check.sh LIBRARY SOURCE_DIR [--update]
set -euo pipefail
library=$1
source=$2
baseline=$source/abi/libtarvel.abi
if [ "${3:-}" = --update ]; then
    mkdir -p "$(dirname "$baseline")"
    abidw --headers-dir "$source/include" --no-corpus-path --no-comp-dir-path --drop-private-types --exported-interfaces-only "$library" >"$baseline"
    echo "abi_check: baseline written to $baseline"
    exit 0
fi
status=0
report=$(abidiff --headers-dir2 "$source/include" --drop-private-types --exported-interfaces-only \
    "$baseline" "$library") || status=$?
[ -z "$report" ] || echo "$report"
# abidiff's exit status is a bit field: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if (( status & 1 || status & 2 )); then
    echo "abi_check: abidiff failed ($status)" >&2
    exit 1
fi
if (( status & 8 )); then
    echo "abi_check: the change above breaks existing callers of libtarvel.so.1" >&2
    exit 1
fi
if (( status & 4 )); then
    # abidiff calls some breaking changes compatible (a parameter added to a function): only
    # functions and variables added are taken; any removed or changed one fails.
    if grep -Eq 'changes summary: ([1-9][0-9]* Removed|[0-9]+ Removed(.*)[, ]+[1-9][0-9]* Changed)' <<<"$report"; then
        echo "abi_check: the change above breaks existing callers of libtarvel.so.1" >&2
        exit 1
    fi
    echo "abi_check: functions added; take a new baseline with --update when they are meant"
fi
echo "abi_check: ok"
