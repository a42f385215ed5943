// main() for the core tests: gtest's own, plus the virtual audio input of the tests that stream
// through one.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<korvane::test::PrivateAudioServer> device;
  try {
    if (!GTEST_FLAG_GET(list_tests)) device = korvane::test::start_process_audio_device();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the virtual audio input did not start: %s\n", e.what());
    return 1;
  }
  return RUN_ALL_TESTS();
}
