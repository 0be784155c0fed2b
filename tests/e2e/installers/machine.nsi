; A machine-wide setup as many NSIS installers are written: files below
; Program Files, settings under the publisher's key, an Uninstall entry that
; names the uninstaller but no InstallLocation, and a Start Menu shortcut for
; all users. Built with: makensis -DBIN=<folder of widget.exe> -DOUT=<setup.exe>
Unicode true
Target amd64-unicode
Name "Acme Widget Pro"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Acme Widgets\Widget Pro"
RequestExecutionLevel admin
SilentInstall silent

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AcmeWidgetPro"

Section
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=widget.exe" "${BIN}\widget-machine.exe"
  FileOpen $0 "$INSTDIR\widget.dat" w
  FileWrite $0 "gears and sprockets$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninst.exe"

  WriteRegStr HKLM "SOFTWARE\Acme Widgets\Widget Pro" "Greeting" "Hello from Acme"
  WriteRegDWORD HKLM "SOFTWARE\Acme Widgets\Widget Pro" "Level" 7

  CreateDirectory "$SMPROGRAMS\Acme Widget Pro"
  CreateShortcut "$SMPROGRAMS\Acme Widget Pro\Acme Widget Pro.lnk" "$INSTDIR\widget.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Acme Widget Pro"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "2.1.0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Acme Widgets"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninst.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\widget.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\widget.exe"
  Delete "$INSTDIR\widget.dat"
  Delete "$INSTDIR\uninst.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Acme Widget Pro\Acme Widget Pro.lnk"
  RMDir "$SMPROGRAMS\Acme Widget Pro"
  DeleteRegKey HKLM "SOFTWARE\Acme Widgets\Widget Pro"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
