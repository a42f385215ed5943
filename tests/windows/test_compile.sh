#!/bin/sh
# Compiles the program's sources for Windows with the MinGW-w64 cross compiler and links the
# Windows-only code, so that a type or API mistake in code this machine never builds fails here.
# Nothing is run. Usage: test_compile.sh SOURCE_DIR WORK_DIR
#
# Every source file must either compile with warnings as errors, or stop at a missing header of a
# dependency that the cross compiler has no copy of (liblo, Qt, RtMidi, Ableton Link: Link's
# Windows headers name system headers in a letter case that only Windows' file system finds). The
# files that hold Windows-only code must compile. PortAudio's and FFTW's headers are the same on
# every system (each picks its Windows declarations itself), so the host's copies are offered, and
# nothing else from the host include folder: the engine compiles for Windows too, though it
# cannot be linked without the libraries. Exit code 77 (skipped) when the compiler is missing.
set -eu
src=$(cd "$1" && pwd)
work=$2
# The POSIX thread model: the other one has no std::thread or std::mutex in this GCC.
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "SKIP: $CXX is not installed (scripts/install-deps installs it)"
  exit 77
fi
CXXFLAGS="-std=c++20 -Wall -Wextra -Werror -I$src/src -idirafter $work/include"
# The libraries that CMakeLists.txt links on Windows.
LIBS="-lws2_32 -lole32 -lshell32 -luuid"
MUST_COMPILE="src/core/engine/loopback_wasapi.cpp src/core/engine/loopback_capture.cpp
src/core/osc/tcp_socket.cpp src/core/config/config.cpp src/ui/platform_shell.cpp"
DEPENDENCY_HEADER='fatal error: (lo/lo\.h|ableton/Link\.hpp|RtMidi\.h|Q[A-Za-z]*|Qt[A-Za-z]*/[A-Za-z]*): No such file'

rm -rf "$work"
mkdir -p "$work/obj" "$work/include"
for h in portaudio-2.0:portaudio.h fftw3:fftw3.h; do
  dir=$(pkg-config --variable=includedir "${h%%:*}")
  ln -s "$dir/${h#*:}" "$work/include/${h#*:}"
done
cd "$src"
# Four compilers side by side (CTest reserves four processors for this test); each leaves its
# object or its error text.
export CXX CXXFLAGS work
find src -name '*.cpp' | sort | xargs -P 4 -n 1 sh -c '
  base="$work/obj/$(echo "$1" | tr / _)"
  "$CXX" $CXXFLAGS -c "$1" -o "$base.o" 2>"$base.err" || true' sh
failed=0
compiled=""
for f in $(find src -name '*.cpp' | sort); do
  base="$work/obj/$(echo "$f" | tr / _)"
  if [ -f "$base.o" ]; then
    compiled="$compiled $f"
  elif grep -Eq "$DEPENDENCY_HEADER" "$base.err" && ! echo "$MUST_COMPILE" | grep -qx "$f"; then
    echo "not compiled (dependency header): $f: $(grep -Eo "$DEPENDENCY_HEADER" "$base.err" |
      head -n 1 | sed 's/fatal error: //')"
  else
    echo "FAILED: $f"
    cat "$base.err"
    failed=1
  fi
done
for f in $MUST_COMPILE; do
  case " $compiled " in *" $f "*) ;; *) echo "FAILED: $f holds Windows code and must compile"; failed=1 ;; esac
done
[ "$failed" -eq 0 ] || exit 1
echo "compiled:$compiled" | sed 's/ /\n  /g'

# Only the objects the check program reaches are linked from the archive.
x86_64-w64-mingw32-ar rcs "$work/libkorvane_win.a" "$work"/obj/*.o
"$CXX" $CXXFLAGS "$src/tests/windows/link_check.cpp" "$work/libkorvane_win.a" $LIBS \
  -o "$work/link_check.exe"
echo "linked: link_check.exe ($LIBS)"
