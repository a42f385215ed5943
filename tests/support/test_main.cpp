// main() for the core tests: gtest's own, plus the virtual audio input of the tests that stream
// through one.
#include <gtest/gtest.h>

#include <memory>

#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<korvane::test::PrivateAudioServer> device;
  if (!korvane::test::start_process_audio_device(device)) return 1;
  return RUN_ALL_TESTS();
}
