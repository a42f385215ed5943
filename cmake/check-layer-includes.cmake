# Fails when a file of the core layer LAYER includes a header of a core folder outside ALLOWED;
# headers at the core's root are always allowed. ALLOWED and FILES are comma-separated. Writes
# STAMP when every file passes. Run by src/core/CMakeLists.txt at build time.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" _allowed "${ALLOWED}")
string(REPLACE "," ";" _files "${FILES}")
set(_bad "")
foreach(_file ${_files})
  file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/[A-Za-z0-9_]+/")
  foreach(_line ${_lines})
    string(REGEX MATCH "\"core/([A-Za-z0-9_]+)/[^\"]*\"" _inc "${_line}")
    set(_folder ${CMAKE_MATCH_1})
    if(NOT _folder IN_LIST _allowed)
      file(RELATIVE_PATH _rel ${SOURCE_ROOT} ${_file})
      string(APPEND _bad "  ${_rel}: ${_inc}\n")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "The core layer '${LAYER}' may include only ${ALLOWED} (and the core's "
                      "root); these includes reach elsewhere:\n${_bad}"
                      "Move the code to a layer that may use it, or declare the dependency in "
                      "src/core/CMakeLists.txt if it runs downward.")
endif()
file(WRITE ${STAMP} "")
