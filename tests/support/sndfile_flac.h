// Whether the libsndfile the tests link writes FLAC: one built without its external libraries
// (the Windows build's, scripts/build-windows-deps) has no FLAC, and the cases that make FLAC
// files with it skip.
#pragma once

#include <sndfile.h>

#include <cstring>

namespace korvane::test {

inline bool sndfile_writes_flac() {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 &&
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
      return true;
    }
  }
  return false;
}

inline constexpr const char* NO_FLAC_IN_SNDFILE =
    "this libsndfile writes no FLAC (built without its external libraries)";

}  // namespace korvane::test
