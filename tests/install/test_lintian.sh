#!/bin/sh
# Builds the Debian package from the build folder and checks it as Debian checks its own: lintian
# finds no error and no warning, and no hardening tag at any level; both programs carry the
# hardening in their ELF headers (a position-independent executable, read-only relocations bound
# at start-up, the stack protector and checked string functions), as hardening-check also says
# where it is installed. Skipped (77) without lintian.
#
#   tests/install/test_lintian.sh BUILD_DIR DEB_VERSION
set -eu
build=${1:?usage: test_lintian.sh BUILD_DIR DEB_VERSION}
version=${2:?}
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed: skipped"; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-lintian.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$tmp/pkg/korvane_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$tmp/pkg" >&2; fail "no $(basename "$deb")"; }

# -I shows the information tags too, where the hardening ones are; an overridden tag is left out.
lintian -I "$deb" >"$tmp/lintian.out" 2>"$tmp/lintian.err" || true
cat "$tmp/lintian.out"
grep -v 'running with root privileges' "$tmp/lintian.err" >&2 || true
[ -s "$tmp/lintian.err" ] && grep -qv 'running with root privileges' "$tmp/lintian.err" &&
  fail "lintian could not check the package"
! grep -E '^[EW]: ' "$tmp/lintian.out" >/dev/null || fail "lintian reports errors or warnings"
! grep -E '^[A-Z]: [^ ]+ hardening-' "$tmp/lintian.out" >/dev/null ||
  fail "lintian reports missing hardening"

dpkg-deb -x "$deb" "$tmp/root"
for exe in korvane korvane-analyze; do
  bin=$tmp/root/usr/bin/$exe
  readelf -h -l -d "$bin" >"$tmp/elf"
  nm -D --undefined-only "$bin" >"$tmp/syms"
  # What each protection leaves in the file, and where to look for it.
  while IFS='|' read -r what file pattern; do
    grep -Eq "$pattern" "$tmp/$file" || fail "$exe: no $what ($pattern not in readelf/nm)"
  done <<TABLE
position-independent executable|elf|Type: +DYN .*Position-Independent Executable
PIE flag|elf|FLAGS_1\) +Flags:.* PIE
read-only relocations|elf|GNU_RELRO
immediate binding|elf|\(FLAGS\) +BIND_NOW
stack protector|syms|__stack_chk_fail
fortified functions|syms|__[a-z0-9_]+_chk(@|$)
TABLE
  # hardening-check also rates stack clash protection and control flow integrity, which Debian 12
  # does not build with (its C start files carry no CET marks): the five lintian checks must be yes.
  if command -v hardening-check >/dev/null 2>&1; then
    hardening-check "$bin" >"$tmp/hc" 2>&1 || true
    cat "$tmp/hc"
    for line in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
      'Read-only relocations' 'Immediate binding'; do
      grep -q "^ $line: yes" "$tmp/hc" || fail "hardening-check $exe: $line is not yes"
    done
  fi
done
echo "lintian clean and hardened: $(basename "$deb")"
