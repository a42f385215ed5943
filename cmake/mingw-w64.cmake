# Cross-building for 64-bit Windows with Debian's MinGW-w64, POSIX thread model (the other one
# has no std::thread or std::mutex in this GCC). The libraries come from one prefix, named by
# KORVANE_WIN_PREFIX (a cache variable or the environment), which scripts/build-windows-deps
# fills; nothing is taken from the host's own include or library folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT KORVANE_WIN_PREFIX AND DEFINED ENV{KORVANE_WIN_PREFIX})
  set(KORVANE_WIN_PREFIX $ENV{KORVANE_WIN_PREFIX})
endif()
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KORVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the prefix's files only: the host's would offer Linux libraries.
if(KORVANE_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${KORVANE_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
