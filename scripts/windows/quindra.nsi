; Quindra's installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quindra, a Start-menu entry, an optional start at
; login, and an uninstaller that keeps the user's %APPDATA%\Quindra unless
; asked to remove it.
;   makensis -DVERSION=x.y.z -DSRCDIR=<deployable folder> -DOUTFILE=<setup.exe> quindra.nsi
; A 64-bit installer for a 64-bit program: it runs where Quindra can (and
; under a 64-bit-only Wine).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef SRCDIR
  !error "SRCDIR is not defined"
!endif

!define APPNAME "Quindra"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quindra"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define VCREDIST_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"

Name "${APPNAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quindra"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quindra.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quindra now"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileDescription" "${APPNAME} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

Function .onInit
  SetShellVarContext current
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Quindra needs 64-bit Windows."
    Abort
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The speech detector's runtime (onnxruntime.dll) needs the Microsoft Visual
; C++ 2015-2022 runtime, which is not ours to ship.
Function CheckVCRuntime
  ${DisableX64FSRedirection}
  StrCpy $0 "ok"
  ${IfNot} ${FileExists} "$SYSDIR\vcruntime140.dll"
    StrCpy $0 "missing"
  ${EndIf}
  ${IfNot} ${FileExists} "$SYSDIR\vcruntime140_1.dll"
    StrCpy $0 "missing"
  ${EndIf}
  ${IfNot} ${FileExists} "$SYSDIR\msvcp140.dll"
    StrCpy $0 "missing"
  ${EndIf}
  ${EnableX64FSRedirection}
  ${If} $0 == "missing"
    DetailPrint "The Microsoft Visual C++ 2015-2022 runtime (x64) is not installed."
    MessageBox MB_ICONEXCLAMATION|MB_OK "Quindra needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which is not installed on this computer.$\r$\n$\r$\nQuindra is installed now, but it will not start until you install that runtime. Get it from Microsoft:$\r$\n${VCREDIST_URL}"
  ${EndIf}
FunctionEnd

Section "Quindra" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${SRCDIR}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Quindra.lnk" "$INSTDIR\quindra.exe" "" "$INSTDIR\quindra.exe" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${APPNAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\quindra.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  Call CheckVCRuntime
SectionEnd

Section /o "Start Quindra when I log in" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${APPNAME}" '"$INSTDIR\quindra.exe"'
SectionEnd

Section "Uninstall"
  ; A running Quindra holds its files. It lives in the notification area with
  ; no window to close, so it is ended (its settings are saved as they
  ; change; a dictation under way is lost).
  nsExec::Exec 'taskkill /F /IM quindra.exe'
  Sleep 500
  Delete "$SMPROGRAMS\Quindra.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APPNAME}"
  RMDir /r "$INSTDIR\quindra_win"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\quindra.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.Also remove my settings, snippets and log (%APPDATA%\Quindra)" SecUnData
  RMDir /r "$APPDATA\Quindra"
SectionEnd

LangString DESC_SecMain ${LANG_ENGLISH} "The program and its files."
LangString DESC_SecRun ${LANG_ENGLISH} "Start Quindra automatically when you log in to Windows."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DESC_SecMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecRun} $(DESC_SecRun)
!insertmacro MUI_FUNCTION_DESCRIPTION_END
