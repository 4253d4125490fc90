#!/usr/bin/env bash
# The installer under Wine, silently: it puts both programs under Program Files with a
# Start-menu entry and an entry among the installed apps; the installed tarvel-flash.exe runs;
# while it runs, neither a new install nor the uninstaller touches a file (exit code 3); the
# silent uninstaller leaves no file and no entry behind, and removes nothing it did not write;
# an install into a folder of the user's (/D=) is where a later silent install goes; while
# another program has loaded the SDK's tarvel.dll, nothing is replaced or removed either; an older
# version over a newer one is refused when silent, unless /ALLOWDOWNGRADE; the setup shows the
# program's icon and tells Windows its size.
#   tests/windows/installer.sh WINDOWS_BUILD
set -euo pipefail
export LC_ALL=C.UTF-8
win=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
setup=$(ls "$win"/tarvel-update-*-setup-win64.exe)
prefix=${WINEPREFIX:-$HOME/.wine}
folder="$prefix/drive_c/Program Files/Tarvel FW Update"
link="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarvel FW Update.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvelFWUpdate'
failures=0
check() {
    if eval "$2"; then echo "installer: ok   $1"; else
        echo "installer: FAIL $1" >&2
        failures=$((failures + 1))
    fi
}
wineserver -p60 </dev/null >/dev/null 2>&1 || true

wine "$setup" /S </dev/null >/dev/null 2>&1
check "installs silently: $(cd "$folder" 2>/dev/null && find . -type f | sort | tr '\n' ' ')" \
    '[ -f "$folder/tarvel-update.exe" ] && [ -f "$folder/tarvel-flash.exe" ] && [ -f "$folder/uninstall.exe" ] && [ -f "$folder/examples/blinky.hex" ] && [ -f "$folder/sdk/bin/tarvel.dll" ] && [ -f "$folder/sdk/include/tarvel.h" ] && [ -f "$folder/sdk/lib/tarvel.lib" ] && [ -f "$folder/python/tarvel/__init__.py" ]'
check "a Start-menu entry for the window" '[ -f "$link" ]'
check "listed among the installed apps" \
    'wine reg query "$key" /v DisplayName </dev/null 2>/dev/null | tr -d "\r" | grep -q "Tarvel FW Update"'
version=$(wine "$folder/tarvel-flash.exe" --version </dev/null 2>/dev/null | tr -d '\r')
check "the installed tarvel-flash.exe --version: $version" '[ "$version" = "tarvel-flash 1.1 (1.0.0.1)" ]'

# uninstall FOLDER: the silent uninstaller of FOLDER, which copies itself away and runs from
# there: wait for its files to go.
uninstall() {
    wine "$1/uninstall.exe" /S </dev/null >/dev/null 2>&1
    for _ in $(seq 100); do
        [ -e "$1/uninstall.exe" ] || break
        sleep 0.2
    done
    sleep 0.5
}
echo "my notes" >"$folder/notes.txt" # the user's, not the installer's
uninstall "$folder"
check "uninstalls silently: what it wrote is gone, the user's file stays" \
    '[ "$(cd "$folder" && find . -type f)" = "./notes.txt" ] && [ ! -e "$link" ]'
rm -rf "$folder"
check "and no entry among the installed apps" \
    '! wine reg query "$key" </dev/null >/dev/null 2>&1'

# An install into a folder of one's own (/D= takes no quotes, so no blank); a later silent
# install (an upgrade) goes there too.
custom="$prefix/drive_c/TarvelCustom"
wine "$setup" /S '/D=C:\TarvelCustom' </dev/null >/dev/null 2>&1
wine "$setup" /S </dev/null >/dev/null 2>&1
check "an upgrade over a /D= install stays in its folder" \
    '[ -f "$custom/tarvel-flash.exe" ] && [ ! -e "$folder" ]'

# While a program of the install folder runs, a silent install or uninstall fails with exit
# code 3 and leaves every file as it was. (A silent target: the run connects for about 6 s.)
fingerprint() { (cd "$1" && find . -type f -exec sha256sum {} + | sort); }
before=$(fingerprint "$custom")
wine "$custom/tarvel-flash.exe" version --udp 127.0.0.1:9 </dev/null >/dev/null 2>&1 &
running=$!
sleep 2
status=0
wine "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "setup /S while tarvel-flash.exe runs: exit $status, no file replaced" \
    '[ "$status" = 3 ] && [ "$(fingerprint "$custom")" = "$before" ]'
# The entry's QuietUninstallString, as a deployment tool runs it: it waits for the work and
# returns the uninstaller's own exit code.
quiet=$(wine reg query "$key" /v QuietUninstallString </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/.*QuietUninstallString *REG_SZ *//p')
quiet_exe=$(echo "$quiet" | sed -n 's/^"\([^"]*\)".*/\1/p')
read -r -a quiet_args <<<"$(echo "$quiet" | sed 's/^"[^"]*" *//')"
check "the entry's QuietUninstallString runs in place: $quiet" \
    '[[ $quiet == *"uninstall.exe\" /S _?=C:\TarvelCustom" ]]'
status=0
wine "$quiet_exe" "${quiet_args[@]}" </dev/null >/dev/null 2>&1 || status=$?
check "the QuietUninstallString while tarvel-flash.exe runs: exit $status, no file removed" \
    '[ "$status" = 3 ] && [ "$(fingerprint "$custom")" = "$before" ]'
wait "$running" || true
status=0
wine "$quiet_exe" "${quiet_args[@]}" </dev/null >/dev/null 2>&1 || status=$?
check "once it has ended, the QuietUninstallString removes it all before it returns: exit $status" \
    '[ "$status" = 0 ] && [ "$(cd "$custom" && find . -type f)" = "./uninstall.exe" ] &&
     ! wine reg query "$key" </dev/null >/dev/null 2>&1'
# Run in place it cannot remove itself: it goes at the next restart, and its folder with it.
wineboot -r </dev/null >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true
check "the uninstaller and its folder go at the next restart" '[ ! -e "$custom" ]'
check "the uninstaller removes the host locks tarvel-flash left in ProgramData" \
    '[ ! -e "$prefix/drive_c/ProgramData/Tarvel FW Update" ]'

# The setup shows the program's icon (its image is in the setup's resources).
check "the setup's icon is the program's" "python3 - \"$setup\" <<'EOF'
import struct, sys
ico = open('ui/resources/tarvel-update.ico', 'rb').read()
exe = open(sys.argv[1], 'rb').read()
images = [struct.unpack('<II', ico[6 + 16 * i + 8:6 + 16 * i + 16]) for i in range(ico[4])]
sys.exit(0 if images and all(ico[off:off + size] in exe for size, off in images) else 1)
EOF"

# The same release as a newer version, to upgrade from and to downgrade to.
newer="$(mktemp -d)/tarvel-update-9.9-setup-win64.exe"
makensis -V1 -DVERSION=9.9 -DFILE_VERSION=9.9.0.0 -DSTAGE="$(ls -d "$win"/zip/tarvel-flash-*-win64)" \
    -DICON="$(pwd)/ui/resources/tarvel-update.ico" -DOUTFILE="$newer" packaging/windows/installer.nsi >/dev/null
installed_version() { wine reg query "$key" /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $3}'; }

# Another program (a test sequencer, a Python test run) holds sdk\bin\tarvel.dll loaded: an upgrade and
# an uninstall both end with exit code 3 and leave every file and the entry as they were. (A folder
# without blanks: _?= takes none from Wine's command line.)
folder="$prefix/drive_c/TarvelSdk"
wine "$setup" /S '/D=C:\TarvelSdk' </dev/null >/dev/null 2>&1
size=$(wine reg query "$key" /v EstimatedSize </dev/null 2>/dev/null | tr -d '\r' | awk '/EstimatedSize/ {print $3}')
check "the entry gives the installed size: $((size)) KiB" '[ -n "$size" ] && [ $((size)) -gt 1000 ]'
before=$(fingerprint "$folder")
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine "$win/tests/windows/holder.exe" dll 'C:\TarvelSdk\sdk\bin\tarvel.dll' 120 \
    </dev/null >"$(dirname "$newer")/holder.out" 2>&1 &
holder=$!
for _ in $(seq 200); do grep -q held "$(dirname "$newer")/holder.out" && break; sleep 0.1; done
status=0
wine "$newer" /S </dev/null >/dev/null 2>&1 || status=$?
check "setup 9.9 /S while tarvel.dll is loaded: exit $status, no file replaced, version $(installed_version) recorded" \
    '[ "$status" = 3 ] && [ "$(fingerprint "$folder")" = "$before" ] && [ "$(installed_version)" = 1.1 ]'
status=0
wine "$folder/uninstall.exe" /S '_?=C:\TarvelSdk' </dev/null >/dev/null 2>&1 || status=$?
check "uninstall /S while tarvel.dll is loaded: exit $status, no file removed, the entry kept" \
    '[ "$status" = 3 ] && [ "$(fingerprint "$folder")" = "$before" ] && [ "$(installed_version)" = 1.1 ]'
kill -KILL "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
sleep 1

# Once it is free, the upgrade goes through; the older setup over it is refused when silent
# (exit code 4, nothing touched) unless /ALLOWDOWNGRADE is given.
status=0
wine "$newer" /S </dev/null >/dev/null 2>&1 || status=$?
check "once tarvel.dll is free, the upgrade to 9.9: exit $status" '[ "$status" = 0 ] && [ "$(installed_version)" = 9.9 ]'
before=$(fingerprint "$folder")
status=0
wine "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "setup 1.1 /S over 9.9: exit $status, refused, version $(installed_version)" \
    '[ "$status" = 4 ] && [ "$(fingerprint "$folder")" = "$before" ] && [ "$(installed_version)" = 9.9 ]'
status=0
wine "$setup" /S /ALLOWDOWNGRADE </dev/null >/dev/null 2>&1 || status=$?
check "setup 1.1 /S /ALLOWDOWNGRADE over 9.9: exit $status, version $(installed_version)" \
    '[ "$status" = 0 ] && [ "$(installed_version)" = 1.1 ]'
uninstall "$folder"
rm -rf "$(dirname "$newer")"
check "and the uninstaller removes it all" '[ ! -e "$folder" ] && ! wine reg query "$key" </dev/null >/dev/null 2>&1'
[ "$failures" = 0 ] || exit 1
