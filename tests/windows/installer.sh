#!/usr/bin/env bash
# The installer under Wine, silently: it puts both programs under Program Files with a
# Start-menu entry and an entry among the installed apps; the installed tarvel-flash.exe runs;
# while it runs, neither a new install nor the uninstaller touches a file (exit code 3); the
# silent uninstaller leaves no file and no entry behind, and removes nothing it did not write;
# an install into a folder of the user's (/D=) is where a later silent install goes.
#   tests/windows/installer.sh WINDOWS_BUILD
set -euo pipefail
export LC_ALL=C.UTF-8
win=$(cd "$1" && pwd)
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
status=0
# In place (_?=), so that its exit code is the uninstaller's own.
wine "$custom/uninstall.exe" /S '_?=C:\TarvelCustom' </dev/null >/dev/null 2>&1 || status=$?
check "uninstall /S while tarvel-flash.exe runs: exit $status, no file removed" \
    '[ "$status" = 3 ] && [ "$(fingerprint "$custom")" = "$before" ]'
wait "$running" || true
uninstall "$custom"
check "once it has ended, the uninstaller removes the folder whole" \
    '[ ! -e "$custom" ] && ! wine reg query "$key" </dev/null >/dev/null 2>&1'
[ "$failures" = 0 ] || exit 1
