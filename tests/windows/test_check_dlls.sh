#!/bin/bash
# scripts/check-windows-dlls on the real shipped folder and on copies of it with one fault each:
# a DLL left out, one in a subfolder where Windows' loader does not look, a name in another
# letter case, imports of a redistributable and of Windows' own API sets, a file objdump cannot
# read, no program at all.
#
#   tests/windows/test_check_dlls.sh STAGE_DIR      (BUILD_DIR/stage/KORVANE)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(cd "${1:?usage: test_check_dlls.sh STAGE_DIR}" && pwd)
check=$here/scripts/check-windows-dlls
tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-dllcheck.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
[ -f "$stage/korvane.exe" ] || { echo "FAIL: no korvane.exe in $stage" >&2; exit 1; }

# Two small programs, each importing a DLL of the name given (through an import library made
# from a .def file), to put beside the shipped ones.
fake_exe() {  # OUT DLL_NAME
  local d=$tmp/fake-$2
  mkdir -p "$d"
  printf 'LIBRARY %s\nEXPORTS\nfake_entry\n' "$2" >"$d/fake.def"
  x86_64-w64-mingw32-dlltool -d "$d/fake.def" -l "$d/libfake.a"
  printf 'void fake_entry(void);\nint main(void) { fake_entry(); return 0; }\n' >"$d/main.c"
  x86_64-w64-mingw32-gcc -o "$1" "$d/main.c" "$d/libfake.a"
}

# name | change to a copy of the folder | exit code | text the output must hold (as it is)
cases=(
  "as built|:|0|every import found"
  "Qt DLL left out|rm Qt6Gui.dll|1|MISSING: korvane.exe imports Qt6Gui.dll"
  "plugin's DLL left out|rm Qt6Gui.dll|1|MISSING: platforms/qwindows.dll imports Qt6Gui.dll"
  "MinGW runtime DLL left out|rm libwinpthread-1.dll|1|MISSING: korvane-analyze.exe imports libwinpthread-1.dll"
  "DLL in a subfolder|mv Qt6Core.dll styles/|1|MISSING: korvane.exe imports Qt6Core.dll"
  "other letter case|mv Qt6Core.dll QT6CORE.DLL|0|every import found"
  "API set imported|fake_exe crt.exe api-ms-win-crt-runtime-l1-1-0.dll|0|api-ms-win-crt-runtime-l1-1-0"
  "redistributable imported|fake_exe vc.exe vcruntime140.dll|1|MISSING: vc.exe imports vcruntime140.dll"
  "unreadable DLL|head -c 4096 Qt6Core.dll >broken.dll|2|broken.dll: objdump cannot read it"
  "no program|find . -iname '*.exe' -delete|2|no .exe in"
)
passed=0 failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name change want text <<<"$c"
  copy=$tmp/copy
  rm -rf "$copy"
  cp -r "$stage" "$copy"
  (cd "$copy" && eval "$change")
  rc=0
  "$check" "$copy" >"$tmp/out" 2>&1 || rc=$?
  if [ "$rc" = "$want" ] && grep -qF -- "$text" "$tmp/out"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name: exit $rc (want $want), output without \"$text\":" >&2
    sed 's/^/  /' "$tmp/out" >&2
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
