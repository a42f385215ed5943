#!/bin/sh
# Builds the Debian package from the build folder and checks it with dpkg-deb: its control
# fields, exactly the program's files with their modes (no test program, nothing of GTest), and
# a Depends field computed from the binaries: every library they link comes from a package it
# names, and no development package.
#
#   tests/install/test_deb.sh BUILD_DIR APP_ID DEB_VERSION
set -eu
build=${1:?usage: test_deb.sh BUILD_DIR APP_ID DEB_VERSION}
app_id=${2:?}
version=${3:?}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# -B keeps the package and CPack's staging tree out of the build folder.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb=$tmp/pkg/korvane_${version}_$arch.deb
[ -f "$deb" ] || { ls "$tmp/pkg" >&2; fail "no korvane_${version}_$arch.deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
for kv in "Package=korvane" "Version=$version" "Architecture=$arch" "Section=sound"; do
  [ "$(field "${kv%%=*}")" = "${kv#*=}" ] || fail "${kv%%=*} is '$(field "${kv%%=*}")'"
done
# A maintainer as Debian writes one, "Name <address>", and the same one signing the changelog,
# whose newest entry is this package's version.
maintainer=$(field Maintainer)
printf '%s\n' "$maintainer" | grep -Eqx '[^<>@]+ <[^<>@ ]+@[^<>@ ]+\.[a-z]+>' ||
  fail "Maintainer '$maintainer' is not 'Name <address>'"
[ "$(field Description | wc -l)" -gt 1 ] || fail "the Description has no long part"

# Exactly these files, with their modes and owners; every directory 0755 root/root (below).
want=$(
  cat <<EOF
-rwxr-xr-x root/root ./usr/bin/korvane
-rwxr-xr-x root/root ./usr/bin/korvane-analyze
-rw-r--r-- root/root ./usr/share/applications/$app_id.desktop
-rw-r--r-- root/root ./usr/share/doc/korvane/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/korvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvane/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/korvane
EOF
  for n in 16 32 48 64 128 256; do
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${n}x$n/apps/korvane.png"
  done
  cat <<EOF
-rw-r--r-- root/root ./usr/share/man/man1/korvane-analyze.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/korvane.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/$app_id.metainfo.xml
EOF
)
dpkg-deb -c "$deb" >"$tmp/contents"
got=$(grep -v '^d' "$tmp/contents" | awk '{print $1, $2, $6}' | sort)
want=$(printf '%s\n' "$want" | sort)
[ "$got" = "$want" ] || {
  printf 'want:\n%s\ngot:\n%s\n' "$want" "$got" >&2
  fail "the package's files differ"
}
bad_dirs=$(grep '^d' "$tmp/contents" | grep -v '^drwxr-xr-x root/root ' || true)
[ -z "$bad_dirs" ] || fail "directories with other modes: $bad_dirs"

depends=$(field Depends)
echo "Depends: $depends"
# One package name per alternative, version constraints dropped.
dep_names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | sort -u)
case " $(echo $dep_names) " in
*-dev\ * | *gtest* | *gmock*) fail "Depends names a development or test package" ;;
esac
# dpkg-shlibdeps writes minimum versions; a hand-written list rarely has them all.
unversioned=$(printf '%s\n' "$depends" | tr ',' '\n' | grep -v '(>=' || true)
[ -z "$unversioned" ] || fail "dependencies without a minimum version: $unversioned"

dpkg-deb -x "$deb" "$tmp/root"
for exe in korvane korvane-analyze; do
  bin=$tmp/root/usr/bin/$exe
  file "$bin" | grep -q ', stripped' || fail "$exe is not stripped: $(file "$bin")"
  # Each library the program links directly, found as this machine's loader finds it, belongs
  # to a package the Depends field names.
  for lib in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # (ldd lists the dynamic loader by its path alone, without "=>".)
    path=$(ldd "$bin" | awk -v l="$lib" '($1 == l && $2 == "=>") {print $3}
      ($2 ~ /^\(0x/ && substr($1, length($1) - length(l)) == "/" l) {print $1}')
    [ -n "$path" ] || fail "$exe: the loader does not find $lib"
    owner=
    for p in "$path" "$(echo "$path" | sed 's|^/usr/lib/|/lib/|')" \
      "$(echo "$path" | sed 's|^/lib/|/usr/lib/|')"; do
      owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "$exe: no package owns $path ($lib)"
    printf '%s\n' "$dep_names" | grep -qx "$owner" ||
      fail "$exe links $lib from $owner, which Depends does not name"
  done
done
doc=$tmp/root/usr/share/doc/korvane
gzip -dc "$doc/changelog.Debian.gz" >"$tmp/changelog"
changelog() { dpkg-parsechangelog -l "$tmp/changelog" -S "$1"; }
[ "$(changelog Source)" = korvane ] || fail "the changelog is of '$(changelog Source)'"
[ "$(changelog Version)" = "$version" ] || fail "the changelog's version is '$(changelog Version)'"
[ "$(changelog Maintainer)" = "$maintainer" ] ||
  fail "the changelog is signed by '$(changelog Maintainer)', the package names '$maintainer'"
# The date is one dpkg can read (a weekday that fits its day, among others).
date -d "$(changelog Date)" +%s >/dev/null 2>&1 || fail "the changelog's date '$(changelog Date)'"
[ "$(date -d "$(changelog Date)" +%a)" = "$(changelog Date | cut -c1-3)" ] ||
  fail "the changelog's weekday does not fit its date: $(changelog Date)"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not gzip"

"$tmp/root/usr/bin/korvane-analyze" --help >/dev/null || fail "the packaged korvane-analyze fails"
echo "package ok: $(basename "$deb")"
