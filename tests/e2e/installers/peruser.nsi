; A setup for the current user only, as browsers, editors and chat clients
; install today: files below %LOCALAPPDATA%\Programs, settings and the
; Uninstall entry below HKEY_CURRENT_USER, a shortcut in the user's Start Menu.
; Built with: makensis -DBIN=<folder of widget-user.exe> -DOUT=<setup.exe>
Unicode true
Target amd64-unicode
Name "Sketch Pad"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Sketch Pad"
RequestExecutionLevel user
SilentInstall silent

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FabrikamSketchPad"

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=sketchpad.exe" "${BIN}\widget-user.exe"
  FileOpen $0 "$INSTDIR\widget.dat" w
  FileWrite $0 "pencils and paper$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "Software\Fabrikam\Sketch Pad" "Greeting" "Hello from Fabrikam"
  WriteRegDWORD HKCU "Software\Fabrikam\Sketch Pad" "Level" 3

  CreateDirectory "$SMPROGRAMS\Sketch Pad"
  CreateShortcut "$SMPROGRAMS\Sketch Pad\Sketch Pad.lnk" "$INSTDIR\sketchpad.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Sketch Pad"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "5.0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Fabrikam"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\sketchpad.exe"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\sketchpad.exe"
  Delete "$INSTDIR\widget.dat"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Sketch Pad\Sketch Pad.lnk"
  RMDir "$SMPROGRAMS\Sketch Pad"
  DeleteRegKey HKCU "Software\Fabrikam\Sketch Pad"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
