; The kivuro installer for 64-bit Windows, made by scripts/package-windows.sh:
;   makensis -DVERSION=0.4.0 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> kivuro.nsi
; Installs for the current user (no administrator needed) or for all users,
; adds the folder to that user's or the system's PATH, and registers an
; uninstaller under Apps. /S installs and uninstalls without questions;
; /AllUsers and /CurrentUser choose the mode, /D=<folder> the folder.

; 64-bit, like kivuro.exe: it runs only where kivuro can.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | STAGE | OUTFILE
  !error "define VERSION, STAGE and OUTFILE"
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kivuro"
!define ENV_USER "Environment"
!define ENV_SYSTEM "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_INSTALLMODE_INSTDIR kivuro
!define MULTIUSER_USE_PROGRAMFILES64
; A second install goes where the first one went.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME InstallLocation
!define MULTIUSER_INSTALLMODE_FUNCTION OnInstallMode
!define MULTIUSER_INSTALLMODE_UNFUNCTION un.OnInstallMode
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

Name "kivuro ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "kivuro ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; The registry key of PATH in the chosen mode (the root is SHCTX).
Var EnvKey

!define MUI_FINISHPAGE_TEXT "kivuro をインストールしました。$\r$\n$\r$\n新しく開いたコマンドプロンプトや PowerShell で kivuro と入力すると使えます（例: kivuro suggest 渋谷）。"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
; The MIT licence asks nothing of a user, so the page informs and the
; button goes on, without an "I agree".
!define MUI_LICENSEPAGE_BUTTON "次へ(&N) >"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "kivuro は MIT ライセンスで配布されています。同梱するライブラリのライセンスは NOTICES.txt にあります。"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE Japanese

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_JAPANESE} ProductName "kivuro"
VIAddVersionKey /LANG=${LANG_JAPANESE} ProductVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_JAPANESE} FileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_JAPANESE} FileDescription "kivuro ${VERSION} のインストーラー"
VIAddVersionKey /LANG=${LANG_JAPANESE} LegalCopyright "kivuro maintainers"

Function OnInstallMode
  ${If} $MultiUser.InstallMode == AllUsers
    StrCpy $EnvKey "${ENV_SYSTEM}"
  ${Else}
    StrCpy $EnvKey "${ENV_USER}"
  ${EndIf}
FunctionEnd

Function un.OnInstallMode
  ${If} $MultiUser.InstallMode == AllUsers
    StrCpy $EnvKey "${ENV_SYSTEM}"
  ${Else}
    StrCpy $EnvKey "${ENV_USER}"
  ${EndIf}
FunctionEnd

; PATH is edited as a list of folders separated by ";", compared without
; regard to case or a trailing "\". NSIS strings hold ${NSIS_MAX_STRLEN}
; characters: a PATH that does not fit is left as it is (a longer one would
; come back cut short or empty, and writing that would lose the user's
; PATH), and the user is told to add the folder by hand.
!define /math PATH_ROOM ${NSIS_MAX_STRLEN} - 2
!macro PATH_FUNCTIONS UN
  ; Out: $R0 the value, $R9 "ok", "absent" or "unusable".
  Function ${UN}ReadPath
    ClearErrors
    ReadRegStr $R0 SHCTX $EnvKey "Path"
    ${IfNot} ${Errors}
      StrCpy $R9 ok
      Return
    ${EndIf}
    ; Absent, or there but not readable as a string of that length.
    StrCpy $R9 absent
    StrCpy $R1 0
    ${Do}
      EnumRegValue $R2 SHCTX $EnvKey $R1
      ${If} $R2 == ""
        ${Break}
      ${EndIf}
      ${If} $R2 == "Path"
        StrCpy $R9 unusable
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    StrCpy $R0 ""
  FunctionEnd

  ; In: $R0 the list. Out: $R2 the list without $INSTDIR, $R3 1 if it was in.
  Function ${UN}PathWithout
    StrCpy $R2 ""
    StrCpy $R3 0
    StrCpy $R4 $R0
    ${DoWhile} $R4 != ""
      ; $R5: the first entry of $R4, $R4: the rest.
      StrCpy $R6 0
      ${Do}
        StrCpy $R7 $R4 1 $R6
        ${If} $R7 == ""
        ${OrIf} $R7 == ";"
          ${Break}
        ${EndIf}
        IntOp $R6 $R6 + 1
      ${Loop}
      StrCpy $R5 $R4 $R6
      IntOp $R6 $R6 + 1
      StrCpy $R4 $R4 "" $R6
      ${If} $R5 == $INSTDIR
      ${OrIf} $R5 == "$INSTDIR\"
        StrCpy $R3 1
      ${ElseIf} $R5 != ""
        ${If} $R2 == ""
          StrCpy $R2 $R5
        ${Else}
          StrCpy $R2 "$R2;$R5"
        ${EndIf}
      ${EndIf}
    ${Loop}
  FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

Function AddToPath
  Call ReadPath
  ${If} $R9 == ok
    Call PathWithout
    ${If} $R3 == 1
      DetailPrint "PATH には $INSTDIR がすでにあります"
      Return
    ${EndIf}
    StrLen $R1 $R0
    StrLen $R2 $INSTDIR
    IntOp $R1 $R1 + $R2
    ${If} $R1 >= ${PATH_ROOM}
      StrCpy $R9 unusable
    ${ElseIf} $R0 == ""
      StrCpy $R0 $INSTDIR
    ${Else}
      StrCpy $R1 $R0 1 -1
      ${If} $R1 == ";"
        StrCpy $R0 "$R0$INSTDIR"
      ${Else}
        StrCpy $R0 "$R0;$INSTDIR"
      ${EndIf}
    ${EndIf}
  ${ElseIf} $R9 == absent
    StrCpy $R0 $INSTDIR
  ${EndIf}
  ${If} $R9 == unusable
    DetailPrint "PATH が長すぎるため、変更しませんでした"
    MessageBox MB_OK|MB_ICONEXCLAMATION "PATH が長すぎるため、変更しませんでした。$\r$\n$INSTDIR を PATH に手で加えてください。" /SD IDOK
    Return
  ${EndIf}
  WriteRegExpandStr SHCTX $EnvKey "Path" $R0
  DetailPrint "PATH に $INSTDIR を加えました"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

Function un.RemoveFromPath
  Call un.ReadPath
  ${If} $R9 == unusable
    DetailPrint "PATH が長すぎるため、変更しませんでした"
  ${EndIf}
  ${If} $R9 != ok
    Return
  ${EndIf}
  Call un.PathWithout
  ${If} $R3 == 0
    Return
  ${EndIf}
  ${If} $R2 == ""
  ${AndIf} $MultiUser.InstallMode == CurrentUser
    DeleteRegValue SHCTX $EnvKey "Path"
  ${Else}
    WriteRegExpandStr SHCTX $EnvKey "Path" $R2
  ${EndIf}
  DetailPrint "PATH から $INSTDIR を取り除きました"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Section
  SetOutPath $INSTDIR
  File "${STAGE}/kivuro.exe"
  File "${STAGE}/kivuro-mcp.exe"
  File "${STAGE}/README.txt"
  File "${STAGE}/MANUAL.txt"
  File "${STAGE}/LICENSE.txt"
  File "${STAGE}/NOTICES.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "kivuro"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "kivuro maintainers"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $0

  Call AddToPath
SectionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  ; The mode is the one of the Apps entry that points at this folder.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $1 == $INSTDIR
    Call un.MultiUser.InstallMode.CurrentUser
  ${ElseIf} $0 == $INSTDIR
    ${If} $MultiUser.Privileges != Admin
    ${AndIf} $MultiUser.Privileges != Power
      MessageBox MB_OK|MB_ICONSTOP "すべてのユーザーにインストールされた kivuro のアンインストールには、管理者の権限が必要です。" /SD IDOK
      Abort
    ${EndIf}
    Call un.MultiUser.InstallMode.AllUsers
  ${EndIf}
FunctionEnd

Section Uninstall
  Call un.RemoveFromPath
  Delete "$INSTDIR\kivuro.exe"
  Delete "$INSTDIR\kivuro-mcp.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\MANUAL.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the folder may hold files of the user's own.
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINST_KEY}"
SectionEnd
