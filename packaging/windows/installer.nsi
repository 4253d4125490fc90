; The Windows installer of Tarvel FW Update: tarvel-update.exe and tarvel-flash.exe under Program
; Files, a Start-menu entry for the window, and an uninstaller listed among the installed apps.
; 64-bit (a 32-bit installer cannot run where Windows has no 32-bit layer). Silent with /S.
; An install or an uninstall never half-happens: while a program of the install folder runs,
; nothing is replaced or removed (an interactive run asks to close it and retry; a silent one
; ends with exit code 3). The install folder is remembered, so an upgrade stays where the first
; install went (/D= included); the uninstaller removes what the installer wrote, and nothing else.
;   makensis -DVERSION=1.1 -DFILE_VERSION=1.0.0.1 -DSTAGE=DIR -DOUTFILE=FILE installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "Tarvel FW Update"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvelFWUpdate"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "The Tarvel FW Update authors"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 The Tarvel FW Update authors. MIT License."

LicenseData "${STAGE}\LICENSE.txt"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; $R9: a file. $R8 = 1 when a running program holds it (a running program's file cannot be
; opened for writing), else 0.
!macro DEFINE_CHECKS PREFIX
Function ${PREFIX}FileInUse
    StrCpy $R8 0
    IfFileExists "$R9" 0 done
    ClearErrors
    FileOpen $R7 "$R9" a
    IfErrors busy
    FileClose $R7
    Goto done
busy:
    StrCpy $R8 1
done:
FunctionEnd

; Waits until no program of the install folder runs: asks to close it and retry, or ends the
; run (exit code 3) when cancelled or silent.
Function ${PREFIX}RefuseWhileRunning
retry:
    StrCpy $R9 "$INSTDIR\tarvel-update.exe"
    Call ${PREFIX}FileInUse
    StrCpy $R6 $R8
    StrCpy $R9 "$INSTDIR\tarvel-flash.exe"
    Call ${PREFIX}FileInUse
    IntOp $R6 $R6 | $R8
    IntCmp $R6 0 free
    IfSilent quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running from $INSTDIR (tarvel-update.exe or tarvel-flash.exe). Close it, then choose Retry." IDRETRY retry
quit:
    SetErrorLevel 3
    Quit
free:
FunctionEnd
!macroend
!insertmacro DEFINE_CHECKS ""
!insertmacro DEFINE_CHECKS "un."

Section "Install"
    SetRegView 64
    SetShellVarContext all
    Call RefuseWhileRunning
    SetOutPath "$INSTDIR"
    File "${STAGE}\tarvel-update.exe"
    File "${STAGE}\tarvel-flash.exe"
    File "${STAGE}\README.txt"
    File "${STAGE}\LICENSE.txt"
    SetOutPath "$INSTDIR\examples"
    File "${STAGE}\examples\blinky.hex"
    SetOutPath "$INSTDIR\sdk\include"
    File "${STAGE}\sdk\include\tarvel.h"
    SetOutPath "$INSTDIR\sdk\bin"
    File "${STAGE}\sdk\bin\tarvel.dll"
    SetOutPath "$INSTDIR\sdk\lib"
    File "${STAGE}\sdk\lib\tarvel.lib"
    File "${STAGE}\sdk\lib\libtarvel.dll.a"
    SetOutPath "$INSTDIR\sdk\examples"
    File "${STAGE}\sdk\examples\flash.c"
    SetOutPath "$INSTDIR\python\tarvel"
    File "${STAGE}\python\tarvel\__init__.py"
    File "${STAGE}\python\tarvel\pytest_plugin.py"
    File "${STAGE}\python\tarvel\py.typed"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tarvel-update.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Tarvel FW Update authors"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarvel-update.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    Call un.RefuseWhileRunning
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$INSTDIR\tarvel-update.exe"
    Delete "$INSTDIR\tarvel-flash.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\examples\blinky.hex"
    RMDir "$INSTDIR\examples"
    Delete "$INSTDIR\sdk\include\tarvel.h"
    Delete "$INSTDIR\sdk\bin\tarvel.dll"
    Delete "$INSTDIR\sdk\lib\tarvel.lib"
    Delete "$INSTDIR\sdk\lib\libtarvel.dll.a"
    Delete "$INSTDIR\sdk\examples\flash.c"
    RMDir "$INSTDIR\sdk\include"
    RMDir "$INSTDIR\sdk\bin"
    RMDir "$INSTDIR\sdk\lib"
    RMDir "$INSTDIR\sdk\examples"
    RMDir "$INSTDIR\sdk"
    Delete "$INSTDIR\python\tarvel\__init__.py"
    Delete "$INSTDIR\python\tarvel\pytest_plugin.py"
    Delete "$INSTDIR\python\tarvel\py.typed"
    RMDir "$INSTDIR\python\tarvel"
    RMDir "$INSTDIR\python"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
