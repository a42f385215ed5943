// main() for the Qt tests: one QApplication for the whole process, offscreen, as the program
// itself would have it, and the virtual audio input of the tests that stream through one.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "core/engine/bpm_engine.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<korvane::test::PrivateAudioServer> device;
  if (!korvane::test::start_process_audio_device(device)) return 1;
  // Listing the tests (CTest's discovery) happens without the test environment.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const int result = RUN_ALL_TESTS();
  // As the program does: a capture thread that STOP left to close its stream ends first.
  korvane::BPMEngine::wait_for_captures(5.0);
  return result;
}
