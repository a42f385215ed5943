#!/bin/sh
# Installs the build into a fresh prefix and checks what a desktop finds there: the two programs,
# a valid desktop entry and AppStream metainfo that name each other and the icon, the icon at
# every theme size, the tool's man page covering every option the tool accepts, and the program's
# covering every key of the settings file it writes.
#
#   tests/install/test_prefix.sh BUILD_DIR APP_ID VERSION
set -eu
build=${1:?usage: test_prefix.sh BUILD_DIR APP_ID VERSION}
app_id=${2:?}
version=${3:?}
sizes="16 32 48 64 128 256"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-install.XXXXXX")
pid=
# A program of the test still running when it fails ends with it.
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }

for exe in korvane korvane-analyze; do
  [ -f "$prefix/bin/$exe" ] && [ -x "$prefix/bin/$exe" ] || fail "bin/$exe is not an executable"
done
# The installed tool runs from the prefix (nothing of the build tree is needed).
"$prefix/bin/korvane-analyze" --help >"$tmp/usage" || fail "installed korvane-analyze --help"

desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
[ -f "$desktop" ] || fail "no $app_id.desktop"
[ -f "$metainfo" ] || fail "no $app_id.metainfo.xml"
# desktop-file-validate passes an error it "will make fatal in the future" with status 0, and
# appstreamcli a missing content rating, which it rates as information only: any finding but a
# hint fails here.
desktop-file-validate "$desktop" >"$tmp/desktop.out" 2>&1 || true
if grep -v ': hint: ' "$tmp/desktop.out" | grep -q .; then
  cat "$tmp/desktop.out" >&2
  fail "desktop-file-validate $desktop"
fi
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate $metainfo"

# The pieces must find each other: the entry starts the installed program and shows the
# installed icon, the metainfo launches the entry, and its newest release is this version.
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Exec)" = korvane ] || fail "Exec is '$(entry Exec)', not the installed korvane"
icon=$(entry Icon)
[ -n "$icon" ] || fail "the desktop entry names no icon"
grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $app_id.desktop"
for tag in '<metadata_license>' '<project_license>GPL-3.0-or-later</project_license>' \
  '<content_rating type="oars-1.1"' '<description>'; do
  grep -qF "$tag" "$metainfo" || fail "the metainfo lacks $tag"
done
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
[ "$release" = "$version" ] || fail "metainfo release '$release', project version $version"

# Every theme size: a square RGBA drawing of that size with a transparent corner (outside the
# metronome) and an opaque middle (its body), which a blank or opaque placeholder does not have.
for n in $sizes; do
  png=$prefix/share/icons/hicolor/${n}x$n/apps/$icon.png
  [ -f "$png" ] || fail "no ${n}x$n icon"
  got=$(identify -format '%m %w %h %A %[fx:p{0,0}.a] %[fx:p{w/2,h/2}.a]' "$png") ||
    fail "identify cannot read $png"
  [ "$got" = "PNG $n $n True 0 1" ] ||
    fail "${n}x$n icon: '$got', want 'PNG $n $n True 0 1' (format, size, alpha, corner, middle)"
done

# Both man pages render without a warning; the tool's documents every option of its usage line,
# the program's its settings file and every key of a new one.
for page in korvane korvane-analyze; do
  man=$prefix/share/man/man1/$page.1.gz
  [ -f "$man" ] || fail "no man1/$page.1.gz"
  gzip -dc "$man" >"$tmp/$page.1"
  groff -man -Tutf8 -ww -z "$tmp/$page.1" 2>"$tmp/groff.err" || fail "groff cannot render $page.1"
  [ ! -s "$tmp/groff.err" ] || { cat "$tmp/groff.err" >&2; fail "groff warns about $page.1"; }
done
cp "$tmp/korvane-analyze.1" "$tmp/page.1"
# The installed program, closed by SIGTERM, writes a new settings file; the page names its keys.
home=$tmp/home
mkdir -p "$home"
HOME=$home QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME=$home/.cache "$prefix/bin/korvane" \
  >"$tmp/korvane.log" 2>&1 &
pid=$!
settings=$home/.config/KORVANE/korvane.json
# Asked to close once it catches SIGTERM (bit 15 of its caught-signal mask) and its event loop
# has had a moment to come up.
catches_term() {
  mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
  [ -n "$mask" ] && [ $((0x$mask & 0x4000)) -ne 0 ]
}
i=0
until catches_term; do
  kill -0 $pid 2>/dev/null || {
    wait $pid || true
    pid=
    cat "$tmp/korvane.log" >&2
    fail "the installed korvane ended before it could be closed"
  }
  [ $i -lt 200 ] || fail "the installed korvane never caught SIGTERM"
  sleep 0.1
  i=$((i + 1))
done
sleep 0.3
kill -TERM $pid
status=0
wait $pid || status=$?
pid=
[ $status -eq 0 ] || {
  cat "$tmp/korvane.log" >&2
  fail "the installed korvane ended with $status on SIGTERM"
}
[ -f "$settings" ] || fail "the installed korvane wrote no settings file"
keys=$(grep -o '"[a-z0-9_]*":' "$settings" | tr -d '":' | sort -u)
[ -n "$keys" ] || fail "no keys in the new settings file"
for key in $keys; do
  grep -Eq "(^|[ \"])$key([ ,\"]|\$)" "$tmp/korvane.1" || fail "korvane.1 does not document '$key'"
done
grep -qF 'KORVANE/korvane.json' "$tmp/korvane.1" || fail "korvane.1 does not name the settings file"
options=$(grep -o -- '\[--*[a-z][a-z0-9-]*' "$tmp/usage" | tr -d '[' | sort -u)
[ -n "$options" ] || fail "no options in the usage line"
for opt in $options; do
  roff=$(printf '%s' "$opt" | sed 's/-/\\-/g')
  grep -qF -- "$roff" "$tmp/page.1" || fail "the man page does not document $opt"
done
echo "installed and valid: $prefix"
