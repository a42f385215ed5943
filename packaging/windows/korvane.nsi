; The Windows installer: the shipped folder into Program Files\KORVANE for all users, a
; Start-menu entry, and an uninstaller listed under "Apps". scripts/build-windows compiles it:
;
;   makensis -V2 -DVERSION=X.Y.Z -DSTAGE=DIR -DICON=FILE.ico -DOUTFILE=SETUP.exe korvane.nsi
;
; /S installs silently, /D=FOLDER (last on the command line) installs elsewhere. The uninstaller
; removes the files the installer copied, the entry and the registry key, and nothing else: the
; user's settings (%APPDATA%\KORVANE\korvane.json) stay.

!macro KORVANE_NEED NAME
  !ifndef ${NAME}
    !error "define ${NAME} (see the top of this file)"
  !endif
!macroend
!insertmacro KORVANE_NEED VERSION
!insertmacro KORVANE_NEED STAGE
!insertmacro KORVANE_NEED ICON
!insertmacro KORVANE_NEED OUTFILE
!if ! /FileExists "${STAGE}/korvane.exe"
  !error "no korvane.exe in ${STAGE}"
!endif
!if ! /FileExists "${STAGE}/licenses/KORVANE/GPL-3.txt"
  !error "no licenses/KORVANE/GPL-3.txt in ${STAGE}"
!endif

; A 64-bit installer for a 64-bit program: Program Files and the registry are the native
; ones, and a 32-bit Windows refuses it at once.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KORVANE"
!define PUBLISHER "KORVANE developers"

; What the uninstaller removes, listed from the same folder that is packed below. makensis
; works in this file's folder unless told /NOCD, so its name for that folder may be relative
; to either.
!tempfile FILE_LIST
!system '/bin/sh "$(cd "${__FILEDIR__}" 2>/dev/null && pwd || pwd)/uninstall-list.sh" "${STAGE}" "${FILE_LIST}"' = 0
!include "${FILE_LIST}"
!delfile "${FILE_LIST}"

Name "KORVANE"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\KORVANE"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "KORVANE ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "KORVANE"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "KORVANE ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "GPL-3.0-or-later"

!include MUI2.nsh
!include LogicLib.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
; The GPL grants rights and asks for no acceptance, so the page goes on with "Next".
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "KORVANE is free software under the GNU GPL, version 3 or later. \
  You need not accept it to use the program; the texts of the libraries' licences are in the \
  licenses folder."
!insertmacro MUI_PAGE_LICENSE "${STAGE}/licenses/KORVANE/GPL-3.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running program's files cannot be replaced or removed, and a half-replaced folder does not
; start: the installer and the uninstaller wait until KORVANE and its tool are closed (a
; running program file cannot be opened for writing). Silent, they give up at once, exit code 2.
!macro KORVANE_CLOSED DIR FILE
  !define /ReDef CLOSED_ID ${__COUNTER__}
  closed_retry_${CLOSED_ID}:
  ${If} ${FileExists} "${DIR}\${FILE}"
    ClearErrors
    FileOpen $R1 "${DIR}\${FILE}" a
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${FILE} is running. Close it, then choose Retry." \
        /SD IDCANCEL IDRETRY closed_retry_${CLOSED_ID}
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $R1
  ${EndIf}
!macroend
!macro KORVANE_PROGRAMS_CLOSED DIR
  !insertmacro KORVANE_CLOSED "${DIR}" korvane.exe
  !insertmacro KORVANE_CLOSED "${DIR}" korvane-analyze.exe
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "KORVANE"
  SectionIn RO
  ; $0: where the installed version is, if there is one.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  !insertmacro KORVANE_PROGRAMS_CLOSED "$INSTDIR"
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
    !insertmacro KORVANE_PROGRAMS_CLOSED "$0"
  ${EndIf}
  ; The installed version's uninstaller removes its own files first, so that none of them is
  ; left behind where the new uninstaller would not know it. _?= makes it run in place and wait.
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\Uninstall.exe"
    ExecWait '"$0\Uninstall.exe" /S _?=$0'
    Delete "$0\Uninstall.exe"
    RMDir "$0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The working folder of the entry is the install folder (SetOutPath above).
  CreateShortcut "$SMPROGRAMS\KORVANE.lnk" "$INSTDIR\korvane.exe" "" "$INSTDIR\korvane.exe" 0 \
    SW_SHOWNORMAL "" "KORVANE real-time tempo detection"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "KORVANE"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\korvane.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" ${STAGE_KB}
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  !insertmacro KORVANE_PROGRAMS_CLOSED "$INSTDIR"
  !insertmacro KORVANE_REMOVE_FILES
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\KORVANE.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
