; The installer of quillmarsh MC for one player: no administrator rights, the program under
; the player's own programs folder, a Start-menu entry, an entry in the installed programs, and
; an uninstaller that takes the program away and leaves the settings in the data folder.
; Built by the target `package-installer` (packaging/windows/CMakeLists.txt), which defines
; VERSION, VERSION_QUAD, PRODUCT, COMPANY, PROGRAM (the program to ship), ICON and OUTFILE.
Unicode true
; The 64-bit stub: the program is 64-bit, and so are the system's views of the registry it uses.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS Win10
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\quillmarsh-mc"
!define PROGRAM_NAME "quillmarsh-mc.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; %LOCALAPPDATA%\Programs is where Windows keeps programs installed for one user.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_NAME}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "© ${COMPANY}"

; A running copy is asked to end before anything changes, as a second start reaches it (the
; lock in the data folder): the program run with --end-running-copy asks it and waits for it.
; Its frpc goes on running, and the program started next takes it over. A copy that does not end
; is told to the player (a silent run ends with exit code 2), and nothing is changed.
!macro END_RUNNING_COPY PROGRAM
  ClearErrors
  ExecWait '"${PROGRAM}" --end-running-copy' $0
  ${IfNot} ${Errors}
  ${AndIf} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "quillmarsh MC 正在运行，没能让它退出，所以什么都没有改动。请先退出 quillmarsh MC（frpc 可以继续运行），再试一次。" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Section
  ; The program being installed does the asking: an older copy in $INSTDIR may not know how.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=$PLUGINSDIR\${PROGRAM_NAME}" "${PROGRAM}"
  !insertmacro END_RUNNING_COPY "$PLUGINSDIR\${PROGRAM_NAME}"
  Delete "$PLUGINSDIR\${PROGRAM_NAME}"
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM_NAME}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_NAME}" "" "$INSTDIR\${PROGRAM_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The settings, the downloaded frpc and its files live in the data folder
; (%APPDATA%\quillmarsh-mc), which stays; so does anything else in the program's folder (a
; config.json beside the program is settings too): the folder goes only when it is empty.
Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\${PROGRAM_NAME}"
    !insertmacro END_RUNNING_COPY "$INSTDIR\${PROGRAM_NAME}"
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
