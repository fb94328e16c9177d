#!/usr/bin/env bash
# test-install.sh ZIP SETUP VERSION: tries the Windows packages as a user
# would, under Wine in a throwaway prefix (made here, removed at the end):
# the zip holds exactly its files; the installer, silent, per user and for
# all users, puts kivuro.exe where its Apps entry says, on PATH, where
# `kivuro version` and a Japanese `suggest` against a service on 127.0.0.1
# work, proxy variables included; the silent uninstall takes the files, the
# entry and the PATH entry away again and leaves the rest of PATH as it was.
# A PATH too long for the installer is left alone. Prints "N passed, N
# failed" and exits non-zero on any failure.
set -uo pipefail
zip=$1 setup=$2 version=$3
name=$(basename "$zip" .zip)
here=$(cd "$(dirname "$0")" && pwd)

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Proxy variables of the machine running the tests would change what is
# tested; each case sets its own.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # description command...: one passed or failed test
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
same() { # want got: true when equal, else shows both
  [ "$1" = "$2" ] && return 0
  printf '  want: %q\n  got:  %q\n' "$1" "$2" >&2
  return 1
}

# --- The zip -----------------------------------------------------------------
want_files="$name/
$name/LICENSE.txt
$name/MANUAL.txt
$name/NOTICES.txt
$name/README.txt
$name/kivuro-mcp.exe
$name/kivuro.exe"
check "zip holds exactly its files" same "$want_files" "$(unzip -Z1 "$zip" | LC_ALL=C sort)"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
unpacked=$work/zip/$name
for f in README.txt MANUAL.txt LICENSE.txt NOTICES.txt; do
  check "zip $f is UTF-8 with CRLF line ends" \
    sh -c '! grep -qv "$(printf "\r")\$" "$1" && iconv -f UTF-8 -t UTF-8 "$1" > /dev/null' sh "$unpacked/$f"
done
for word in KIVURO_API_BASE_URL HTTPS_PROXY HTTP_PROXY NO_PROXY "kivuro suggest" "kivuro-$version-win64-setup.exe" \
  "kivuro-mcp.exe" '"command"'; do
  check "README.txt tells of $word" grep -qF -- "$word" "$unpacked/README.txt"
done
check "MANUAL.txt is the rendered manual pages, without escapes" \
  sh -c 'grep -q "^名前" "$1" && ! grep -qP "[\x08\x1b]|^\.(TH|SH)" "$1"' sh "$unpacked/MANUAL.txt"
check "MANUAL.txt has kivuro-mcp's page too" grep -q "^KIVURO-MCP(1)" "$unpacked/MANUAL.txt"
check "NOTICES.txt has the libcurl notice" grep -q "Daniel Stenberg" "$unpacked/NOTICES.txt"

check "NOTICES.txt has the Boost notice" grep -q "Boost Software License" "$unpacked/NOTICES.txt"
check "LICENSE.txt is kivuro's MIT licence" grep -q "^MIT License" "$unpacked/LICENSE.txt"

# The version blocks, read back from the executables.
IFS=. read -r v1 v2 v3 v4 <<< "$version"
for exe in kivuro kivuro-mcp; do
  rc=$(x86_64-w64-mingw32-windres -i "$unpacked/$exe.exe" -O rc 2>/dev/null)
  check "$exe.exe has file version $version" grep -qx " FILEVERSION ${v1:-0}, ${v2:-0}, ${v3:-0}, ${v4:-0}" <<< "$rc"
  for value in "\"FileVersion\", \"$version\"" "\"ProductName\", \"kivuro\"" "\"FileDescription\", L\"$exe - " \
    "\"OriginalFilename\", \"$exe.exe\""; do
    check "$exe.exe version block has $value" grep -qF -- "$value" <<< "$rc"
  done
done

# --- The installer -----------------------------------------------------------
"$wine" wineboot --init > /dev/null 2>&1
"$wineserver" -w

# A service on 127.0.0.1 that records each request line and offers one
# station; as a proxy it sees the absolute URL in the request line.
python3 "$here/../../tests/support/station_service.py" "$work/requests" > "$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
# A port with nothing listening: a proxy there would fail the request.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

uninst_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\kivuro'
user_env='HKCU\Environment'
system_env='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'

# The data of a registry value, or nothing (and status 1) when absent.
reg_value() { # key value
  "$wine" reg query "$1" /v "$2" 2> /dev/null | tr -d '\r' |
    sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{0,\}\(.*\)\$/\1/Ip" | grep .
}
set_path() { # key value
  "$wine" reg add "$1" /v Path /t REG_EXPAND_SZ /d "$2" /f > /dev/null 2>&1
}
winenv() { "$wine" cmd /c echo "%$1%" 2> /dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2> /dev/null; }

out_is() { # want command...: stdout exactly want, status 0
  local want=$1 status=0
  shift
  "$@" > "$work/out" 2> "$work/err" || status=$?
  if [ "$status" != 0 ]; then
    echo "  status $status, stderr: $(cat "$work/err")" >&2
    return 1
  fi
  same "${want}x" "$(cat "$work/out"; echo x)" || { echo "  stderr: $(cat "$work/err")" >&2; return 1; }
}
request_like() { grep -qP -- "$1" "$work/requests" || { echo "  requests: $(cat "$work/requests")" >&2; return 1; }; }

user_path='C:\keep\one;C:\keep\two'
set_path "$user_env" "$user_path"
system_path=$(reg_value "$system_env" Path)

# mode | installer flag | environment key | the folder it should choose
modes=(
  "per user|/CurrentUser|$user_env|$(winenv LOCALAPPDATA)\\Programs\\kivuro"
  "all users|/AllUsers|$system_env|$(winenv ProgramW6432)\\kivuro"
)
for m in "${modes[@]}"; do
  IFS='|' read -r mode flag env_key want_dir <<< "$m"
  root=HKCU
  [ "$flag" = /AllUsers ] && root=HKLM
  path_before=$(reg_value "$env_key" Path)

  "$wine" "$setup" /S "$flag" > /dev/null 2>&1
  "$wineserver" -w
  dir=$(reg_value "$root\\$uninst_key" InstallLocation)
  check "$mode: Apps entry names $want_dir" same "$want_dir" "$dir"
  unix_dir=$(unix_path "$dir")
  for f in kivuro.exe kivuro-mcp.exe README.txt MANUAL.txt LICENSE.txt NOTICES.txt uninstall.exe; do
    check "$mode: $f installed in $dir" test -f "$unix_dir/$f"
  done
  check "$mode: the installed kivuro.exe is the zip's" cmp -s "$unpacked/kivuro.exe" "$unix_dir/kivuro.exe"
  check "$mode: the installed kivuro-mcp.exe is the zip's" cmp -s "$unpacked/kivuro-mcp.exe" "$unix_dir/kivuro-mcp.exe"
  check "$mode: Apps entry has the version" same "$version" "$(reg_value "$root\\$uninst_key" DisplayVersion)"
  check "$mode: PATH gains the folder, the rest kept" same "$path_before;$dir" "$(reg_value "$env_key" Path)"

  check "$mode: kivuro version from the installed place" \
    out_is "kivuro $version"$'\n' "$wine" "$dir\\kivuro.exe" version
  # Through PATH, as typed in a console.
  check "$mode: kivuro found on PATH" out_is "kivuro $version"$'\n' "$wine" cmd /c kivuro version
  check "$mode: kivuro-mcp found on PATH" out_is "kivuro-mcp $version"$'\n' "$wine" cmd /c kivuro-mcp --version

  # The proxy cases use a host that is never looked up: the proxy gets the
  # whole URL. A proxy on a closed port fails every request that uses it.
  # name | environment (space-separated) | base URL | request line start
  cases=(
    "direct||http://127.0.0.1:$port|GET /"
    "HTTP_PROXY|HTTP_PROXY=http://127.0.0.1:$port|http://kivuro.invalid|GET http://kivuro.invalid/"
    "http_proxy|http_proxy=http://127.0.0.1:$port|http://kivuro.invalid|GET http://kivuro.invalid/"
    "NO_PROXY|HTTP_PROXY=http://127.0.0.1:$closed NO_PROXY=127.0.0.1|http://127.0.0.1:$port|GET /"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r case_name env base start <<< "$c"
    read -r -a env_args <<< "$env"
    : > "$work/requests"
    check "$mode: suggest 渋谷 ($case_name)" \
      out_is $'渋谷\tしぶや\tf\n' env LANG=C.UTF-8 LC_ALL=C.UTF-8 KIVURO_API_BASE_URL="$base" "${env_args[@]}" \
      "$wine" cmd /c kivuro suggest 渋谷
    check "$mode: request line ($case_name)" request_like "^\\Q$start\\Eapi/v1/locations/suggest\\?(.*&)?q=%E6%B8%8B%E8%B0%B7[& ]"
  done

  # The uninstall that Apps runs without questions.
  quiet=$(reg_value "$root\\$uninst_key" QuietUninstallString)
  check "$mode: quiet uninstall command" same "\"$dir\\uninstall.exe\" $flag /S" "$quiet"
  "$wine" "$dir\\uninstall.exe" "$flag" /S > /dev/null 2>&1
  # The uninstaller runs on from a copy of itself; wait for it.
  "$wineserver" -w
  check "$mode: uninstall removes the folder" test ! -e "$unix_dir"
  check "$mode: uninstall removes the Apps entry" sh -c '! "$@" > /dev/null 2>&1' sh "$wine" reg query "$root\\$uninst_key"
  check "$mode: uninstall restores PATH" same "$path_before" "$(reg_value "$env_key" Path)"
done
check "the system PATH is as before" same "$system_path" "$(reg_value "$system_env" Path)"

# A PATH longer than the installer can hold is left exactly as it was.
long_path='C:\keep'
while [ ${#long_path} -lt 1100 ]; do long_path="$long_path;C:\\keep\\x${#long_path}"; done
set_path "$user_env" "$long_path"
"$wine" "$setup" /S /CurrentUser > /dev/null 2>&1
"$wineserver" -w
dir=$(reg_value "HKCU\\$uninst_key" InstallLocation)
check "long PATH: kivuro still installed" test -f "$(unix_path "$dir")/kivuro.exe"
check "long PATH: PATH unchanged by the install" same "$long_path" "$(reg_value "$user_env" Path)"
"$wine" "$dir\\uninstall.exe" /S > /dev/null 2>&1
"$wineserver" -w
check "long PATH: PATH unchanged by the uninstall" same "$long_path" "$(reg_value "$user_env" Path)"
check "long PATH: uninstalled" test ! -e "$(unix_path "$dir")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
