#!/usr/bin/env bash
# No mutable state of the core is shared between engines: the only writable data symbols left in
# the core library are the system's own service objects below (stateless facades over the
# operating system, or a test's hook), each named here with why it may be process-wide.
#   core_globals.sh LIBTARVEL_CORE_ARCHIVE
set -euo pipefail
allowed=(
    'tarvel::(anonymous namespace)::g_clock'          # a test clock replaces the system's, for a whole test
    'tarvel::(anonymous namespace)::g_systemClock'    # the system's tick and sleep: no state
    'tarvel::(anonymous namespace)::g_posixApi'       # the system's socket calls: no state
    'tarvel::(anonymous namespace)::g_handler'        # where boxes go unless a link is given its own
    'tarvel::(anonymous namespace)::g_consoleBox'     # the console's boxes: no state
    'tarvel::SystemHidApi()::backend'                 # the HID library, loaded once for the process
    'tarvel::SystemDeviceMonitor()::monitor'          # the system's device notices, shared by design
    'tarvel::NoDeviceMonitor()::monitor'              # the monitor that never tells: no state
    'tarvel::SystemDeviceCatalog()::catalog'          # the system's device catalog: no state
    'tarvel::(anonymous namespace)::Snapshot(int, char*, unsigned long)::chunk'  # thread_local
)
found=$(nm -C --defined-only "$1" | awk '$2 ~ /^[bBdD]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -v -e '^guard variable' -e '^vtable' -e '^typeinfo' -e '^DW\.ref' | sort -u)
status=0
while IFS= read -r symbol; do
    [ -n "$symbol" ] || continue
    ok=0
    for a in "${allowed[@]}"; do
        [ "$symbol" = "$a" ] && ok=1
    done
    if [ "$ok" = 0 ]; then
        echo "core_globals: mutable process-wide data in the core: $symbol" >&2
        status=1
    fi
done <<<"$found"
[ "$status" = 0 ] && echo "core_globals: ok ($(grep -c . <<<"$found") service objects, all known)"
exit $status
