#!/usr/bin/env bash
# The installer under Wine, silently: it puts both programs under Program Files with a
# Start-menu entry and an entry among the installed apps; the installed tarvel-flash.exe runs;
# the silent uninstaller leaves no file and no entry behind.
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
    '[ -f "$folder/tarvel-update.exe" ] && [ -f "$folder/tarvel-flash.exe" ] && [ -f "$folder/uninstall.exe" ] && [ -f "$folder/examples/blinky.hex" ]'
check "a Start-menu entry for the window" '[ -f "$link" ]'
check "listed among the installed apps" \
    'wine reg query "$key" /v DisplayName </dev/null 2>/dev/null | tr -d "\r" | grep -q "Tarvel FW Update"'
version=$(wine "$folder/tarvel-flash.exe" --version </dev/null 2>/dev/null | tr -d '\r')
check "the installed tarvel-flash.exe --version: $version" '[ "$version" = "tarvel-flash 1.1 (1.0.0.1)" ]'

# The uninstaller copies itself away and runs from there: wait for the folder to go.
wine "$folder/uninstall.exe" /S </dev/null >/dev/null 2>&1
for _ in $(seq 100); do
    [ -e "$folder" ] || break
    sleep 0.2
done
check "uninstalls silently, leaving no file behind" '[ ! -e "$folder" ] && [ ! -e "$link" ]'
check "and no entry among the installed apps" \
    '! wine reg query "$key" </dev/null >/dev/null 2>&1'
[ "$failures" = 0 ] || exit 1
