; A machine-wide setup whose program keeps its settings in the user's
; %APPDATA%\<Publisher>\<Product>, naming the user's profile folder, beside a
; cache it rebuilds by itself.
; Built with: makensis -DBIN=<folder of mailer.exe> -DOUT=<setup.exe>
Unicode true
Target amd64-unicode
Name "Northwind Mailer"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Northwind\Mailer"
RequestExecutionLevel admin
SilentInstall silent

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NorthwindMailer"

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BIN}\mailer.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$APPDATA\Northwind\Mailer"
  FileOpen $0 "$APPDATA\Northwind\Mailer\settings.ini" w
  FileWrite $0 "[mail]$\r$\n"
  FileWrite $0 "store=$PROFILE\Documents\Mail$\r$\n"
  FileWrite $0 "server=mail.example.test$\r$\n"
  FileClose $0
  CreateDirectory "$APPDATA\Northwind\Mailer\Cache"
  FileOpen $0 "$APPDATA\Northwind\Mailer\Cache\index.bin" w
  FileWrite $0 "rebuilt on every start"
  FileClose $0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Northwind Mailer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "3.2"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Northwind Traders"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\mailer.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
