#!/bin/sh
# Writes the NSIS lines that the uninstaller runs to remove exactly what the installer copies
# from STAGE_DIR: one Delete per file, then each folder, deepest first, with RMDir (which
# leaves a folder that still holds something the user put there). A file in use (the program
# still running) goes at the next restart. Also defines STAGE_KB, the folder's size for
# "Apps". korvane.nsi calls it while it is compiled:
#
#   uninstall-list.sh STAGE_DIR OUT.nsh
set -eu
stage=$1
out=$2
cd "$stage"
# A name NSIS would read as a variable, a quote or a line break would turn into another path.
if find . | grep -q '[$"`]'; then
  echo "uninstall-list.sh: a shipped name holds \$, \" or \`: $(find . | grep '[$"`]' | head -n 1)" >&2
  exit 1
fi
if [ "$(find . -print0 | tr -cd '\0' | wc -c)" -ne "$(find . | wc -l)" ]; then
  echo "uninstall-list.sh: a shipped name holds a line break" >&2
  exit 1
fi
{
  echo "!define STAGE_KB $(du -s -k --apparent-size . | cut -f 1)"
  echo '!macro KORVANE_REMOVE_FILES'
  find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr / '\\' |
    sed 's|.*|  Delete /REBOOTOK "$INSTDIR\\&"|'
  find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort -r | tr / '\\' |
    sed 's|.*|  RMDir /REBOOTOK "$INSTDIR\\&"|'
  echo '!macroend'
} >"$out"
