; Quindra's installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quindra, a Start-menu entry, an optional start at
; login, and an uninstaller that keeps the user's %APPDATA%\Quindra and key
; unless asked to remove them. A running Quindra is asked to quit before its
; files are replaced or removed.
;   makensis -DVERSION=x.y.z -DSRCDIR=<deployable folder> -DARTDIR=<bitmaps> -DOUTFILE=<setup.exe> quindra.nsi
; Exit status: 0 done, 1 cancelled, 2 aborted, 3 installed but the Visual C++
; runtime is missing (message on standard error in a silent install), 4 a
; running Quindra did not quit.
; A 64-bit installer for a 64-bit program: it runs where Quindra can (and
; under a 64-bit-only Wine).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef SRCDIR
  !error "SRCDIR is not defined"
!endif
!ifndef ARTDIR
  !error "ARTDIR (the installer's bitmaps) is not defined"
!endif

!define APPNAME "Quindra"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quindra"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define VCREDIST_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"
; The id Windows files Quindra's notifications under (the program sets the
; same one for itself at start).
!define APP_USER_MODEL_ID "Quindra.Quindra"
; The exit status of a silent install that put Quindra in place while the
; Visual C++ runtime is missing (it will not start until that is installed).
!define EXIT_RUNTIME_MISSING 3
; ... and of one that could not end a running Quindra to replace its files.
!define EXIT_STILL_RUNNING 4

Name "${APPNAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quindra"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
BrandingText "Quindra ${VERSION}"

!define MUI_ABORTWARNING
!define MUI_ICON "${SRCDIR}\quindra_win\resources\assets\quindra.ico"
!define MUI_UNICON "${SRCDIR}\quindra_win\resources\assets\quindra.ico"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_BITMAP "${ARTDIR}\installer_header.bmp"
!define MUI_HEADERIMAGE_UNBITMAP "${ARTDIR}\installer_header.bmp"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${ARTDIR}\installer_welcome.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${ARTDIR}\installer_welcome.bmp"
; The descriptions under the list, so the list has the page's whole width
; and no entry's name is cut.
!define MUI_COMPONENTSPAGE_SMALLDESC
; NSIS's own welcome text advises closing every program for system files,
; which Quindra does not touch.
!define MUI_WELCOMEPAGE_TEXT "Setup will install Quindra ${VERSION} for you alone: no administrator rights are needed.$\r$\n$\r$\nIf Quindra is running, Setup asks it to quit before its files are replaced. Your settings, snippets and API key are kept.$\r$\n$\r$\nClick Next to continue."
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
    MessageBox MB_ICONSTOP "Quindra needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

; Writes $R9 and a line end to the installer's standard error when it has one
; (a silent install run from a script or a deployment tool that reads it).
Function TellStdErr
  System::Call 'kernel32::GetStdHandle(i -12) p .r9'
  ${If} $9 P<> 0
  ${AndIf} $9 P<> -1
    FileWrite $9 "$R9$\r$\n"
  ${EndIf}
FunctionEnd

; A running Quindra holds its files. It is asked to quit (its own control
; verb, over the single-instance pipe) and awaited through its instance
; mutex; one that does not go in time is left to the user.
Function QuitRunningQuindra
  ; A first install replaces nothing a running copy could hold.
  ${IfNot} ${FileExists} "$INSTDIR\quindra.exe"
    Return
  ${EndIf}
  System::Call 'advapi32::GetUserNameW(w .r1, *i ${NSIS_MAX_STRLEN}) i .r0'
  StrCpy $2 "Local\Quindra.Instance.$1"
  StrCpy $3 0  ; whether one was running
  retry:
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r2) p .r4'
  ${If} $4 P= 0
    Return
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r4)'
  ${If} $3 = 0
    DetailPrint "Asking the running Quindra to quit..."
    StrCpy $3 1
  ${EndIf}
  nsExec::Exec '"$INSTDIR\quindra.exe" --quit'
  Pop $0
  StrCpy $5 0
  ${Do}
    Sleep 250
    IntOp $5 $5 + 1
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r2) p .r4'
    ${If} $4 P= 0
      DetailPrint "Quindra has quit."
      Sleep 300  ; the process's last handles close after its mutex
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r4)'
  ${LoopWhile} $5 < 60
  StrCpy $R9 "Quindra is still running and holds its files. Quit it from its icon in the notification area, then choose Retry."
  Call TellStdErr
  MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "$R9" /SD IDCANCEL IDRETRY retry
  SetErrorLevel ${EXIT_STILL_RUNNING}
  Quit
FunctionEnd

Function un.QuitRunningQuindra
  System::Call 'advapi32::GetUserNameW(w .r1, *i ${NSIS_MAX_STRLEN}) i .r0'
  StrCpy $2 "Local\Quindra.Instance.$1"
  retry:
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r2) p .r4'
  ${If} $4 P= 0
    Return
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r4)'
  DetailPrint "Asking the running Quindra to quit..."
  nsExec::Exec '"$INSTDIR\quindra.exe" --quit'
  Pop $0
  StrCpy $5 0
  ${Do}
    Sleep 250
    IntOp $5 $5 + 1
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r2) p .r4'
    ${If} $4 P= 0
      Sleep 300
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r4)'
  ${LoopWhile} $5 < 60
  MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "Quindra is still running and holds its files. Quit it from its icon in the notification area, then choose Retry." /SD IDCANCEL IDRETRY retry
  SetErrorLevel ${EXIT_STILL_RUNNING}
  Quit
FunctionEnd

; Gives the shortcut $0 the application id ${APP_USER_MODEL_ID}, so that
; Windows shows Quindra's notifications under its name and icon
; (IShellLink -> IPropertyStore, System.AppUserModel.ID).
Function SetShortcutAppId
  System::Call 'ole32::CoInitialize(p 0)'
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r2'
  ${If} $2 = 0
    System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r3) i .r2'  ; IPersistFile
    ${If} $2 = 0
      System::Call '$3->5(w r0, i 2) i .r2'  ; Load(path, STGM_READWRITE)
      ${If} $2 = 0
        System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r4) i .r2'  ; IPropertyStore
        ${If} $2 = 0
          ; PROPERTYKEY {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3},5 and a
          ; PROPVARIANT of VT_LPWSTR (31).
          System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r5'
          System::Call '*(w "${APP_USER_MODEL_ID}") p .r6'
          System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r6, p 0) p .r7'
          System::Call '$4->6(p r5, p r7) i .r2'  ; SetValue
          ${If} $2 = 0
            System::Call '$4->7() i .r2'  ; Commit
            System::Call '$3->6(p 0, i 1) i .r2'  ; Save to the file it was loaded from
          ${EndIf}
          ${If} $2 <> 0
            DetailPrint "The shortcut's application id was not set (error $2)."
          ${EndIf}
          System::Free $5
          System::Free $6
          System::Free $7
          System::Call '$4->2()'
        ${EndIf}
      ${EndIf}
      System::Call '$3->2()'
    ${EndIf}
    System::Call '$1->2()'
  ${EndIf}
  System::Call 'ole32::CoUninitialize()'
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The speech detector's runtime (onnxruntime.dll) needs the Microsoft Visual
; C++ 2015-2022 runtime, which is not ours to ship: all four of its DLLs.
Function CheckVCRuntime
  ${DisableX64FSRedirection}
  StrCpy $0 ""
  ${IfNot} ${FileExists} "$SYSDIR\msvcp140.dll"
    StrCpy $0 "$0 msvcp140.dll"
  ${EndIf}
  ${IfNot} ${FileExists} "$SYSDIR\msvcp140_1.dll"
    StrCpy $0 "$0 msvcp140_1.dll"
  ${EndIf}
  ${IfNot} ${FileExists} "$SYSDIR\vcruntime140.dll"
    StrCpy $0 "$0 vcruntime140.dll"
  ${EndIf}
  ${IfNot} ${FileExists} "$SYSDIR\vcruntime140_1.dll"
    StrCpy $0 "$0 vcruntime140_1.dll"
  ${EndIf}
  ${EnableX64FSRedirection}
  ${If} $0 != ""
    StrCpy $R9 "Quindra needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which is not installed on this computer (missing:$0). Quindra is installed now, but it will not start until you install that runtime. Get it from Microsoft: ${VCREDIST_URL}"
    DetailPrint "$R9"
    Call TellStdErr
    MessageBox MB_ICONEXCLAMATION|MB_OK "Quindra needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which is not installed on this computer (missing:$0).$\r$\n$\r$\nQuindra is installed now, but it will not start until you install that runtime. Get it from Microsoft:$\r$\n${VCREDIST_URL}" /SD IDOK
    SetErrorLevel ${EXIT_RUNTIME_MISSING}
  ${EndIf}
FunctionEnd

Section "Quindra" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call QuitRunningQuindra
  File /r "${SRCDIR}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Quindra.lnk" "$INSTDIR\quindra.exe" "" "$INSTDIR\quindra.exe" 0
  StrCpy $0 "$SMPROGRAMS\Quindra.lnk"
  Call SetShortcutAppId
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${APPNAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\quindra.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
  Call CheckVCRuntime
SectionEnd

Section /o "Start Quindra when I log in" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${APPNAME}" '"$INSTDIR\quindra.exe"'
SectionEnd

; Named for the uninstaller's component list (not NSIS's "Uninstall").
Section "un.Quindra" SecUnMain
  SectionIn RO
  ; A running Quindra holds its files: it is asked to quit first.
  Call un.QuitRunningQuindra
  Delete "$SMPROGRAMS\Quindra.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APPNAME}"
  RMDir /r "$INSTDIR\quindra_win"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\quindra.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.Also remove my settings and API key" SecUnData
  RMDir /r "$APPDATA\Quindra"
  ; The Groq key in Credential Manager: the entries of the service "Quindra"
  ; (the first under the service's own name, others as "{name}@Quindra").
  System::Call 'advapi32::CredDeleteW(w "Quindra", i 1, i 0) i .r0'
  System::Call 'advapi32::CredDeleteW(w "groq_key@Quindra", i 1, i 0) i .r0'
  System::Call 'advapi32::CredDeleteW(w "access_token@Quindra", i 1, i 0) i .r0'
  System::Call 'advapi32::CredDeleteW(w "refresh_token@Quindra", i 1, i 0) i .r0'
  System::Call 'advapi32::CredDeleteW(w "groq_api_key@Quindra", i 1, i 0) i .r0'
SectionEnd

LangString DESC_SecMain ${LANG_ENGLISH} "The program and its files."
LangString DESC_SecRun ${LANG_ENGLISH} "Start Quindra automatically when you log in to Windows."
LangString DESC_SecUnMain ${LANG_ENGLISH} "The program and its files, its Start-menu entry and its start at login."
LangString DESC_SecUnData ${LANG_ENGLISH} "Also delete %APPDATA%\Quindra (settings, snippets, log) and the Groq API key kept in Credential Manager."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DESC_SecMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecRun} $(DESC_SecRun)
!insertmacro MUI_FUNCTION_DESCRIPTION_END
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnMain} $(DESC_SecUnMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnData} $(DESC_SecUnData)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
