; The Windows installer of Tarvel FW Update: tarvel-update.exe and tarvel-flash.exe under Program
; Files, a Start-menu entry for the window, and an uninstaller listed among the installed apps.
; 64-bit (a 32-bit installer cannot run where Windows has no 32-bit layer). Silent with /S.
; An install or an uninstall never half-happens: while any file it would replace or remove is in
; use (a program of the install folder runs, or another program loaded the SDK's tarvel.dll),
; nothing is replaced or removed (an interactive run asks to close it and retry; a silent one
; ends with exit code 3). Installing an older version over a newer one asks first; a silent run
; refuses it with exit code 4 unless /ALLOWDOWNGRADE is given. The install folder is remembered,
; so an upgrade stays where the first install went (/D= included); the uninstaller removes what
; the installer wrote, and the host locks tarvel-flash left in %ProgramData%, and nothing else.
;   makensis -DVERSION=1.1 -DFILE_VERSION=1.0.0.1 -DSTAGE=DIR -DICON=FILE -DOUTFILE=FILE installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Tarvel FW Update"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvelFWUpdate"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; A signed release signs the uninstaller that the installer writes, too.
!ifdef SIGN_COMMAND
!uninstfinalize '"${SIGN_COMMAND}" "%1"'
!endif
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
Icon "${ICON}"
UninstallIcon "${ICON}"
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

; CHECK_FILE PREFIX NAME: $R6 = 1 and $R5 = NAME when $INSTDIR\NAME is in use.
!macro CHECK_FILE PREFIX NAME
    StrCpy $R9 "$INSTDIR\${NAME}"
    Call ${PREFIX}FileInUse
    IntCmp $R8 0 +3
    StrCpy $R6 1
    StrCpy $R5 "${NAME}"
!macroend

; $R9: a file. $R8 = 1 when it is in use, else 0: a running program's file, a loaded DLL, or a
; file another program keeps open without sharing cannot be opened for writing.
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

; Waits until no file that the run would replace or remove is in use: asks to close what holds
; it and retry, or ends the run (exit code 3) when cancelled or silent. The uninstaller is not
; among them: it is the program running.
Function ${PREFIX}RefuseWhileInUse
retry:
    StrCpy $R6 0
    !insertmacro CHECK_FILE "${PREFIX}" "tarvel-update.exe"
    !insertmacro CHECK_FILE "${PREFIX}" "tarvel-flash.exe"
    !insertmacro CHECK_FILE "${PREFIX}" "README.txt"
    !insertmacro CHECK_FILE "${PREFIX}" "LICENSE.txt"
    !insertmacro CHECK_FILE "${PREFIX}" "examples\blinky.hex"
    !insertmacro CHECK_FILE "${PREFIX}" "sdk\include\tarvel.h"
    !insertmacro CHECK_FILE "${PREFIX}" "sdk\bin\tarvel.dll"
    !insertmacro CHECK_FILE "${PREFIX}" "sdk\lib\tarvel.lib"
    !insertmacro CHECK_FILE "${PREFIX}" "sdk\lib\libtarvel.dll.a"
    !insertmacro CHECK_FILE "${PREFIX}" "sdk\examples\flash.c"
    !insertmacro CHECK_FILE "${PREFIX}" "python\tarvel\__init__.py"
    !insertmacro CHECK_FILE "${PREFIX}" "python\tarvel\pytest_plugin.py"
    !insertmacro CHECK_FILE "${PREFIX}" "python\tarvel\py.typed"
    IntCmp $R6 0 free
    IfSilent quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$INSTDIR\$R5 is in use: ${PRODUCT} runs from $INSTDIR, or another program (a test sequencer, a Python run...) has loaded its files. Close it, then choose Retry." IDRETRY retry
quit:
    SetErrorLevel 3
    Quit
free:
FunctionEnd
!macroend
!insertmacro DEFINE_CHECKS ""
!insertmacro DEFINE_CHECKS "un."

; An older version over a newer one asks first; when silent, it is refused (exit code 4) unless
; /ALLOWDOWNGRADE is given.
Function .onInit
    SetRegView 64
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    StrCmp $0 "" done
    ${VersionCompare} "$0" "${VERSION}" $1
    IntCmp $1 1 0 done done
    IfSilent 0 ask
    ${GetParameters} $2
    ClearErrors
    ${GetOptions} $2 "/ALLOWDOWNGRADE" $3
    IfErrors refuse done
ask:
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "${PRODUCT} $0 is installed, which is newer than this setup's ${VERSION}. Replace it with the older ${VERSION}?" IDYES done
refuse:
    SetErrorLevel 4
    Quit
done:
FunctionEnd

Section "Install"
    SetRegView 64
    SetShellVarContext all
    Call RefuseWhileInUse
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
!if /FileExists "${STAGE}\docs\index.html"
    ; The manual as HTML, a folder of the installer's own.
    SetOutPath "$INSTDIR\docs"
    File /r "${STAGE}\docs\*"
!endif
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tarvel-update.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Tarvel FW Update authors"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarvel-update.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    ; The silent uninstall runs in place (_?=) and so returns its own exit code to the deployment
    ; tool that runs it (0 removed, 3 a file in use); plain /S would return at once, its copy
    ; working on unseen.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    Call un.RefuseWhileInUse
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
    RMDir /r "$INSTDIR\docs"
    ; Run in place (_?=), the uninstaller cannot remove itself while it runs: it and its folder go
    ; at the next restart.
    Delete /REBOOTOK "$INSTDIR\uninstall.exe"
    RMDir /REBOOTOK "$INSTDIR"
    ; The host locks of tarvel-flash: one small file per device ever used, held by nobody now.
    Delete "$APPDATA\${PRODUCT}\tarvel-flash.*.lock"
    RMDir "$APPDATA\${PRODUCT}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
