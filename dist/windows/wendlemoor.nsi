; The Windows installer: a per-user install (no administrator rights asked)
; into %LOCALAPPDATA%\Programs\Wendlemoor, a Start-menu entry for the window,
; and an uninstaller that removes every file it put there. The settings
; (%APPDATA%\Wendlemoor), the state (%LOCALAPPDATA%\Wendlemoor) and the
; passwords (Credential Manager) are the user's and stay.
;
; makensis -DVERSION=1.21 -DSTAGE=<folder with the program files> -DOUTFILE=<setup.exe> wendlemoor.nsi
;
; Neither runs while a copy of the program does (its files would be half
; replaced): the programs hold the mutex Local\Wendlemoor.Running. An upgrade
; removes the DLLs of the version before, so that none it no longer ships is
; left for Windows to load.

!include "LogicLib.nsh"

; 64-bit like the programs: it runs where they run, Wine without its 32-bit part too.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Wendlemoor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Wendlemoor"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

; SYNCHRONIZE access: enough to see whether the mutex exists.
!macro RUNNING_CHECK un
Function ${un}refuseWhileRunning
  again:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\Wendlemoor.Running") p .r0'
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
      ${If} ${Silent}
        SetErrorLevel 3
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Wendlemoor is running. Close its window and stop wendlemoor-sync, then choose Retry." IDRETRY again
      Quit
    ${EndIf}
FunctionEnd
!macroend
!insertmacro RUNNING_CHECK ""
!insertmacro RUNNING_CHECK "un."

Function .onInit
  Call refuseWhileRunning
FunctionEnd

Function un.onInit
  Call un.refuseWhileRunning
FunctionEnd

; Our own folder only: an earlier install of ours is there.
!macro STALE_DLLS
  ${If} ${FileExists} "$INSTDIR\Uninstall.exe"
  ${AndIf} ${FileExists} "$INSTDIR\wendlemoor.exe"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\plugins\platforms\*.dll"
    Delete "$INSTDIR\plugins\styles\*.dll"
  ${EndIf}
!macroend

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Wendlemoor"
  SetShellVarContext current
  !insertmacro STALE_DLLS
  SetOutPath "$INSTDIR"
  !include "${FILELIST}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\wendlemoor.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\wendlemoor.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  !insertmacro STALE_DLLS
  !include "${UNFILELIST}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
