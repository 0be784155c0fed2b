; A machine-wide setup as many NSIS installers are written: files below
; Program Files, settings under the publisher's key, an Uninstall entry that
; names the uninstaller but no InstallLocation, a Start Menu shortcut for all
; users, a document type (.pvxdoc and .pvxnote open with its own file type) and
; an App Paths entry that lets "start acmewidget.exe" find it.
; Built with: makensis -DBIN=<folder of widget.exe> -DOUT=<setup.exe>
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

  ; Its documents open with it, and Run finds it by a name of its own.
  WriteRegStr HKLM "SOFTWARE\Classes\AcmeWidget.Document" "" "Acme Widget document"
  WriteRegStr HKLM "SOFTWARE\Classes\AcmeWidget.Document\DefaultIcon" "" "$INSTDIR\widget.exe,0"
  WriteRegStr HKLM "SOFTWARE\Classes\AcmeWidget.Document\shell\open\command" "" '"$INSTDIR\widget.exe" "%1"'
  WriteRegStr HKLM "SOFTWARE\Classes\.pvxdoc" "" "AcmeWidget.Document"
  WriteRegStr HKLM "SOFTWARE\Classes\.pvxnote" "" "AcmeWidget.Document"
  WriteRegStr HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\acmewidget.exe" "" "$INSTDIR\widget.exe"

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
  DeleteRegKey HKLM "SOFTWARE\Classes\AcmeWidget.Document"
  DeleteRegKey HKLM "SOFTWARE\Classes\.pvxdoc"
  DeleteRegKey HKLM "SOFTWARE\Classes\.pvxnote"
  DeleteRegKey HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\acmewidget.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
