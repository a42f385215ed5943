// The core tests' main on Windows. Each folder variable that the test run names as
// KORVANE_TEST_<NAME> (tests/CMakeLists.txt: folders of the build tree) replaces <NAME> before
// any test starts, for this process and every program it starts, so that the settings, the
// FFT plan cache and the temporary folders stay out of the user's profile. Under Wine the plain
// names cannot be handed in: Wine sets them from its prefix's profile for every program it
// starts from Linux.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the multimedia header depends on it.
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

int main(int argc, char** argv) {
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) {
    const std::string given =
        korvane::test::env_or(("KORVANE_TEST_" + std::string(name)).c_str(), "");
    if (given.empty()) continue;
    std::filesystem::path folder(given);
    folder.make_preferred();
    korvane::test::set_env(name, folder.string().c_str());
  }
  // Sleeps and timers in steps of a millisecond, as the tests' real-time timers need; Windows'
  // own step is 15.6 ms.
  timeBeginPeriod(1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
