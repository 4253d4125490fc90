#!/usr/bin/env bash
# No mutable state is shared between sessions: the only writable data objects in the core and in
# the library as shipped are the system's own service objects below (stateless facades over the
# operating system, or a test's hook) and the library's register of live handles, each named
# here with why it may be process-wide. Read-only data (.rodata, .data.rel.ro) does not count.
#   core_globals.sh LIBTARVEL_CORE_ARCHIVE LIBTARVEL_SO
set -euo pipefail
allowed=(
    'tarvel::(anonymous namespace)::g_clock'          # a test clock replaces the system's, for a whole test
    'tarvel::(anonymous namespace)::g_systemClock'    # the system's tick and sleep: no state
    'tarvel::(anonymous namespace)::g_posixApi'       # the system's socket calls: no state
    'tarvel::SystemHidApi()::backend'                 # the HID library, loaded once for the process
    'tarvel::SystemDeviceMonitor()::monitor'          # the system's device notices, shared by design
    'tarvel::NoDeviceMonitor()::monitor'              # the monitor that never tells: no state
    'tarvel::SystemDeviceCatalog()::catalog'          # the system's device catalog: no state
    'tarvel::(anonymous namespace)::Snapshot(int, char*, unsigned long)::chunk'  # thread_local
    '(anonymous namespace)::Live()::live'             # the C interface's live handles, by address
)
status=0
for file in "$@"; do
    # Data objects in writable sections, less what the toolchain adds to every object.
    found=$(objdump -t -C "$file" |
        awk -F'\t' '$1 ~ / O \.(data|bss|tdata|tbss)/ && $1 !~ /\.data\.rel\.ro/ {
                sub(/^[0-9a-fA-F]+[ \t]+/, "", $2); print $2 }' |
        grep -v -e '^guard variable' -e '^\.hidden DW\.ref' -e '^vtable' -e '^typeinfo' -e '^DW\.ref' -e '^completed\.' \
            -e '^__dso_handle$' -e '^__TMC_END__$' | sort -u || true)
    while IFS= read -r symbol; do
        [ -n "$symbol" ] || continue
        ok=0
        for a in "${allowed[@]}"; do
            [ "$symbol" = "$a" ] && ok=1
        done
        if [ "$ok" = 0 ]; then
            echo "core_globals: mutable process-wide data in $(basename "$file"): $symbol" >&2
            status=1
        fi
    done <<<"$found"
    [ "$status" = 0 ] &&
        echo "core_globals: $(basename "$file"): ok ($(grep -c . <<<"$found") service objects, all known)"
done
exit $status
