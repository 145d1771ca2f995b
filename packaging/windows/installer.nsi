; The Windows installer of Tavro Altimeter, made with makensis (scripts/package.sh installer):
;   makensis -DVERSION=1.2.0 -DOUTFILE=setup.exe -DPROGRAMS_X64=<folder> [-DPROGRAMS_X86=<folder>]
;            installer.nsi
; Each PROGRAMS_* folder is one build's installed zip folder (the programs, the pictures, the
; text files). With both given, the installer takes the one that fits the machine.
;
; It installs for the current user (no administrator needed): the programs into
; %LOCALAPPDATA%\Programs\Tavro Altimeter, Start-menu entries for the gauge and the cockpit
; server, and a gauge folder %APPDATA%\Tavro Altimeter\default that holds the pictures and an INI
; that asks the cockpit server on this computer, paced to 30 frames a second; its last page
; offers to start the gauge. The uninstaller
; removes the programs and the entries, and keeps every gauge folder with the user's settings.

SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE is not defined"
!endif
!ifdef PROGRAMS_X64 | PROGRAMS_X86
!else
  !error "give PROGRAMS_X64 or PROGRAMS_X86 (or both)"
!endif

; A 64-bit installer for the 64-bit programs alone; with 32-bit ones it must run on 32-bit
; Windows too.
!ifdef PROGRAMS_X86
  Target x86-unicode
!else
  Target amd64-unicode
!endif

!define PRODUCT "Tavro Altimeter"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TavroAltimeter"
!define GAUGES "$APPDATA\${PRODUCT}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
!ifdef PROGRAMS_X64
  !define ICON_SOURCE "${PROGRAMS_X64}"
!else
  !define ICON_SOURCE "${PROGRAMS_X86}"
!endif
!define MUI_ICON "${ICON_SOURCE}\plane2.ico"
!define MUI_UNICON "${ICON_SOURCE}\plane2.ico"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "CompanyName" "Tavro Altimeter developers"
VIAddVersionKey "LegalCopyright" "Tavro Altimeter developers"

; The size of what one build installs, in KiB, at compile time: its folder, and the pictures
; and icon that go once more into the first gauge's folder. The installer holds both builds but
; installs one, so the size that its directory page shows is set from these (.onInit).
!macro InstalledSize SOURCE NAME
  !tempfile SIZE_FILE
  !system 'du -sk --apparent-size "${SOURCE}" | cut -f1 > "${SIZE_FILE}"' = 0
  !define /file ${NAME}_FOLDER "${SIZE_FILE}"
  !system 'cd "${SOURCE}" && du -ck --apparent-size *.txr *.bmp plane2.ico | tail -n 1 | cut -f1 > "${SIZE_FILE}"' = 0
  !define /file ${NAME}_PICTURES "${SIZE_FILE}"
  !delfile "${SIZE_FILE}"
  !undef SIZE_FILE
  !define /math ${NAME}_KB ${${NAME}_FOLDER} + ${${NAME}_PICTURES}
!macroend
!ifdef PROGRAMS_X64
  !insertmacro InstalledSize "${PROGRAMS_X64}" SIZE_X64
!endif
!ifdef PROGRAMS_X86
  !insertmacro InstalledSize "${PROGRAMS_X86}" SIZE_X86
!endif

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The last page offers to start the first gauge (not in a silent install: no pages then).
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start the altimeter gauge"
!define MUI_FINISHPAGE_RUN_FUNCTION StartGauge
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The files of one build's folder into the program folder.
!macro InstallPrograms SOURCE
  File "${SOURCE}\TavroAltimeter.exe"
  File "${SOURCE}\cockpit-server.exe"
  File "${SOURCE}\*.txr"
  File "${SOURCE}\*.bmp"
  File "${SOURCE}\plane2.ico"
  File "${SOURCE}\README.txt"
  File "${SOURCE}\VELQOAlti.INI.example"
  ; The gauge page that the server serves to browsers, from the folder beside it.
  File /r "${SOURCE}\web"
!macroend

; The pictures (PATTERN in the program folder) that the first gauge's folder lacks; one that
; is there (maybe the user's own) stays.
!macro SeedPictures PATTERN
  FindFirst $0 $1 "$INSTDIR\${PATTERN}"
  ${DoWhile} $1 != ""
    ${IfNot} ${FileExists} "${GAUGES}\default\$1"
      CopyFiles /SILENT "$INSTDIR\$1" "${GAUGES}\default"
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
!macroend

Section "Programs" SecPrograms
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  !ifdef PROGRAMS_X64 & PROGRAMS_X86
    ${If} ${RunningX64}
      !insertmacro InstallPrograms "${PROGRAMS_X64}"
    ${Else}
      !insertmacro InstallPrograms "${PROGRAMS_X86}"
    ${EndIf}
  !else ifdef PROGRAMS_X64
    ${IfNot} ${RunningX64}
      MessageBox MB_ICONSTOP "This is the installer for 64-bit Windows." /SD IDOK
      Abort
    ${EndIf}
    !insertmacro InstallPrograms "${PROGRAMS_X64}"
  !else
    !insertmacro InstallPrograms "${PROGRAMS_X86}"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The first gauge's folder: the pictures (the gauge reads them from its current folder) and,
  ; when there is none yet, its settings file. A folder that is there already is the user's:
  ; only missing pictures are added.
  CreateDirectory "${GAUGES}\default"
  !insertmacro SeedPictures "*.txr"
  !insertmacro SeedPictures "*.bmp"
  !insertmacro SeedPictures "plane2.ico"
  ${IfNot} ${FileExists} "${GAUGES}\default\VELQOAlti.INI"
    FileOpen $0 "${GAUGES}\default\VELQOAlti.INI" w
    FileWrite $0 "[LAN]$\r$\nUSELAN=Y$\r$\nVELQOSERVER=127.0.0.1$\r$\nVELQOPORT=8090$\r$\n"
    FileWrite $0 "[DISPLAY]$\r$\nFPS=30$\r$\n"
    FileClose $0
  ${EndIf}

  ; Start-menu entries: the gauge starts in its folder (a shortcut's working folder is the
  ; output path when it is made), the server in the program folder.
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  SetOutPath "${GAUGES}\default"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\TavroAltimeter.exe" "" \
    "$INSTDIR\TavroAltimeter.exe" 0 SW_SHOWNORMAL "" "The altimeter gauge"
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Cockpit server.lnk" "$INSTDIR\cockpit-server.exe" \
    "--source sim" "$INSTDIR\cockpit-server.exe" 0 SW_SHOWNORMAL "" \
    "Serves the simulator's values to the gauges; those on this PC may turn the knob \
(a LAN's with --allow-writes 192.168.1.0/24)"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Gauge folders.lnk" "${GAUGES}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tavro Altimeter developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\TavroAltimeter.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  SectionGetSize ${SecPrograms} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The size of the build that fits this machine, for the directory page and for Windows' list of
; programs (set in the section).
Function .onInit
  !ifdef PROGRAMS_X64 & PROGRAMS_X86
    ${If} ${RunningX64}
      SectionSetSize ${SecPrograms} ${SIZE_X64_KB}
    ${Else}
      SectionSetSize ${SecPrograms} ${SIZE_X86_KB}
    ${EndIf}
  !else ifdef PROGRAMS_X64
    SectionSetSize ${SecPrograms} ${SIZE_X64_KB}
  !else
    SectionSetSize ${SecPrograms} ${SIZE_X86_KB}
  !endif
FunctionEnd

; The finish page's choice: the gauge in its folder, where it keeps its settings (Exec starts
; a program in the output folder).
Function StartGauge
  SetOutPath "${GAUGES}\default"
  Exec '"$INSTDIR\TavroAltimeter.exe"'
FunctionEnd

; Removes what the installer put into the program folder and the Start menu, by name; the
; gauge folders under %APPDATA% stay, with the user's settings.
Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\TavroAltimeter.exe"
  Delete "$INSTDIR\cockpit-server.exe"
  Delete "$INSTDIR\*.txr"
  Delete "$INSTDIR\*.bmp"
  Delete "$INSTDIR\plane2.ico"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\VELQOAlti.INI.example"
  RMDir /r "$INSTDIR\web"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Cockpit server.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Gauge folders.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
