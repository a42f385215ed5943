#!/bin/bash
# The Windows installer under Wine, in a Wine prefix of its own, as a user or a deployment tool
# runs it: a silent install into Program Files over an earlier version, what "Apps" and the
# Start menu then show, the installed tool starting from the installed folder alone, the
# silent uninstall as "Apps" registers it, which must leave the user's settings and any file
# the user put into the folder, an install into a folder given with /D=, and one that gives up
# while the program runs.
#
#   tests/windows/test_installer.sh SETUP_EXE [BUILD_DIR]
#
# With BUILD_DIR (the one scripts/build-windows made SETUP_EXE in) the installed folder must
# hold exactly the files of BUILD_DIR/stage/KORVANE, and an earlier version, built here from
# that folder with one more file and folder, is installed first: the new installer must remove
# what only the earlier one had. Exit code 77 (skipped) without Wine.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
setup=$(readlink -f "${1:?usage: test_installer.sh SETUP_EXE [BUILD_DIR]}")
build=${2:+$(cd "$2" && pwd)}
stage=${build:+$build/stage/KORVANE}
[ -f "$setup" ] || { echo "FAIL: no $setup" >&2; exit 1; }
for t in wine wineboot wineserver; do
  command -v "$t" >/dev/null 2>&1 || { echo "SKIP: $t is not installed"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-installer.XXXXXX")
export WINEPREFIX=$tmp/wine
export WINEDEBUG=-all
# No offers to download Wine's .NET and HTML engines, and no copies of the Start-menu entry in
# this machine's own menus.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Nothing but the installed folder and Windows' own DLLs for the installed program, and no
# window on the desktop this runs on.
unset WINEPATH DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >"$tmp/check.out" 2>&1; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAIL: $what" >&2
    sed 's/^/  /' "$tmp/check.out" >&2
    failed=$((failed + 1))
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
since() { local ms=$(( $(now_ms) - $1 )); printf '%d.%01d s' $((ms / 1000)) $((ms % 1000 / 100)); }

started=$(now_ms)
wineboot -i >/dev/null 2>&1
wineserver -w
echo "Wine prefix made in $(since "$started")"
drive_c=$WINEPREFIX/drive_c
inst=$drive_c/Program\ Files/KORVANE
menu=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KORVANE'
appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")

reg_value() {  # NAME: the value's data as reg prints it (REG_DWORD as 0x...)
  wine reg query "$key" /v "$1" /reg:64 | tr -d '\r' |
    awk -v n="$1" '$1 == n { sub("^[ \t]*" n "[ \t]+REG_[A-Z_]+[ \t]+", ""); print; f = 1 } END { exit !f }'
}
value_is() {  # NAME DATA
  local v
  v=$(reg_value "$1") || { echo "no value $1"; return 1; }
  [ "$v" = "$2" ] || { echo "$1 is '$v', not '$2'"; return 1; }
}
files_installed() {
  local f
  for f in korvane.exe korvane-analyze.exe Uninstall.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll \
           platforms/qwindows.dll styles/qwindowsvistastyle.dll licenses/KORVANE/GPL-3.txt; do
    [ -f "$inst/$f" ] || { echo "no $f"; return 1; }
  done
  if [ -n "$stage" ]; then
    diff -r -x Uninstall.exe "$stage" "$inst"
  fi
}
# The entry's target, as the shell link stores it (a Windows path, in UTF-16 or the ANSI page).
shortcut_target() {
  local lnk="$menu/KORVANE.lnk" target='C:\Program Files\KORVANE\korvane.exe'
  [ -f "$lnk" ] || { echo "no $lnk"; return 1; }
  grep -aqF "$target" "$lnk" || iconv -f UTF-16LE -t UTF-8 "$lnk" 2>/dev/null | grep -aqF "$target" ||
    { echo "$lnk does not point to $target"; return 1; }
}
installed_tool_starts() {
  (cd "$tmp" && wine 'C:\Program Files\KORVANE\korvane-analyze.exe' --help) >"$tmp/help" 2>&1 ||
    { cat "$tmp/help"; return 1; }
  grep -q '^usage: korvane-analyze' "$tmp/help" || { cat "$tmp/help"; return 1; }
}
earlier=""
if [ -n "$build" ]; then
  earlier=$tmp/earlier
  cp -r "$stage" "$earlier"
  echo "gone in the next version" >"$earlier/earlier-only.txt"
  mkdir -p "$earlier/earlier-only"
  cp "$earlier/copyright.txt" "$earlier/earlier-only/"
  # zlib: quicker to make than the release's LZMA.
  makensis -V1 "-XSetCompressor /FINAL zlib" -DVERSION=0.0.1 -DSTAGE="$earlier" \
    -DICON="$build/icons/korvane.ico" -DOUTFILE="$tmp/earlier-setup.exe" \
    "$here/packaging/windows/korvane.nsi"
  check "the earlier version installs silently" wine "$tmp/earlier-setup.exe" /S
  check "the earlier version's own file is there" test -f "$inst/earlier-only/copyright.txt"
fi

started=$(now_ms)
check "silent install exits 0" wine "$setup" /S
echo "installed in $(since "$started")"
check "the files are in Program Files\\KORVANE" files_installed
if [ -n "$earlier" ]; then
  check "the earlier version's files are gone" test ! -e "$inst/earlier-only.txt" -a ! -e "$inst/earlier-only"
fi
check "Start-menu entry KORVANE for korvane.exe (all users)" shortcut_target
check "Apps: DisplayName" value_is DisplayName KORVANE
check "Apps: DisplayVersion" value_is DisplayVersion \
  "$(basename "$setup" | sed -n 's/^KORVANE-\(.*\)-windows-x64-setup\.exe$/\1/p')"
check "Apps: Publisher" value_is Publisher "KORVANE developers"
check "Apps: DisplayIcon" value_is DisplayIcon 'C:\Program Files\KORVANE\korvane.exe,0'
check "Apps: UninstallString" value_is UninstallString '"C:\Program Files\KORVANE\Uninstall.exe"'
check "Apps: QuietUninstallString" value_is QuietUninstallString \
  '"C:\Program Files\KORVANE\Uninstall.exe" /S'
check "Apps: InstallLocation" value_is InstallLocation 'C:\Program Files\KORVANE'
check "Apps: NoModify" value_is NoModify 0x1
check "Apps: NoRepair" value_is NoRepair 0x1
# "Apps" shows the size in KB: that of the installed files, within the uninstaller's size.
size_matches() {
  local kb actual
  kb=$(reg_value EstimatedSize) || return 1
  actual=$(du -s -k --apparent-size "$inst" | cut -f 1)
  echo "EstimatedSize $((kb)) KB, installed $actual KB"
  [ $((kb)) -le "$actual" ] && [ $((actual - kb)) -lt 1024 ]
}
check "Apps: EstimatedSize" size_matches
check "installed korvane-analyze --help starts with the shipped DLLs only" installed_tool_starts
[ "$failed" -eq 0 ] || finish

mkdir -p "$appdata/KORVANE"
# The user's own settings, in Windows' line ends, with a device name outside ASCII.
printf '{\r\n  "audio_device_name": "Lautsprecher (B\303\274hne)",\r\n  "min_bpm": 90,\r\n  "max_bpm": 180\r\n}\r\n' \
  >"$appdata/KORVANE/korvane.json"
cp "$appdata/KORVANE/korvane.json" "$tmp/settings.json"
echo "a note of the user's" >"$inst/notes.txt"

# As "Apps" runs it: the uninstaller copies itself to %TEMP% and returns at once; the copy does
# the work, so wait for every process of this prefix to end.
uninstall() {
  local cmd exe
  cmd=$(reg_value QuietUninstallString) || return 1
  exe=$(echo "$cmd" | sed -n 's/^"\([^"]*\)" \/S$/\1/p')
  [ -n "$exe" ] || { echo "QuietUninstallString is $cmd"; return 1; }
  wine "$exe" /S || return 1
  wineserver -w
}
only_the_users_file_left() {
  [ "$(cd "$inst" && find . -mindepth 1)" = "./notes.txt" ] || { find "$inst" -mindepth 1; return 1; }
}
no_shortcut() { [ ! -e "$menu/KORVANE.lnk" ]; }
no_key() { ! wine reg query "$key" /reg:64; }
started=$(now_ms)
check "silent uninstall exits 0" uninstall
echo "uninstalled in $(since "$started")"
check "the installed files are gone, the user's file is left" only_the_users_file_left
check "the Start-menu entry is gone" no_shortcut
check "the uninstall key is gone" no_key
check "the settings file is left as it was" cmp "$tmp/settings.json" "$appdata/KORVANE/korvane.json"

# Another folder, given as /D= (last, unquoted, as NSIS takes it).
check "silent install into /D=C:\\Tools\\KORVANE" wine "$setup" /S '/D=C:\Tools\KORVANE'
check "korvane.exe is in C:\\Tools\\KORVANE" test -f "$drive_c/Tools/KORVANE/korvane.exe"
check "Apps: InstallLocation C:\\Tools\\KORVANE" value_is InstallLocation 'C:\Tools\KORVANE'

# While the program runs (here a stand-in that says it has started, then waits), an install
# over it changes nothing and gives up with exit code 2.
printf '%s\n' '#include <windows.h>' 'int main(void) {' \
  '  CloseHandle(CreateFileA("C:\\running", GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0));' \
  '  Sleep(60000);' '  return 0;' '}' >"$tmp/running.c"
x86_64-w64-mingw32-gcc -o "$tmp/running.exe" "$tmp/running.c"
cp "$tmp/running.exe" "$drive_c/Tools/KORVANE/korvane.exe"
wine 'C:\Tools\KORVANE\korvane.exe' &
for _ in $(seq 100); do [ -e "$drive_c/running" ] && break; sleep 0.1; done
exit_code_is() {  # CODE COMMAND...
  local want=$1 rc=0
  shift
  "$@" || rc=$?
  [ "$rc" -eq "$want" ] || { echo "exit code $rc, not $want"; return 1; }
}
check "the program runs" test -e "$drive_c/running"
check "an install while the program runs exits 2" exit_code_is 2 wine "$setup" /S
check "and leaves the program's file" cmp "$tmp/running.exe" "$drive_c/Tools/KORVANE/korvane.exe"
finish
