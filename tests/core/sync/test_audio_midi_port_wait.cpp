// The UI thread's waits for the MIDI system are bounded: a JACK server that hangs holds a client
// open for good inside libjack. A frozen server slows the other JACK clients of the machine, so
// this runs apart from the tests that stream from the test device (test_audio_ files do).
#include <gtest/gtest.h>

#include <chrono>

#include "core/sync/midi_port.h"
#include "support/test_support.h"

namespace korvane {
namespace {

double seconds_of(auto f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(MidiPortWait, AHungJackServerCostsListingAndOpeningAtMostTheirLimit) {
  test::PrivateAudioServer server;
  EXPECT_LT(seconds_of([] { list_midi_outputs(); }), 2.0) << "a live server answers at once";

  server.freeze_server(true);
  std::vector<std::string> listed{"not listed"};
  const double list_secs = seconds_of([&] { listed = list_midi_outputs(); });
  MidiOpenResult opened;
  const double open_secs =
      seconds_of([&] { opened = open_midi_output(std::string(MIDI_VIRTUAL_PORT)); });
  server.freeze_server(false);

  EXPECT_TRUE(listed.empty());
  EXPECT_GE(list_secs, 2.9);
  EXPECT_LT(list_secs, 4.0);
  EXPECT_EQ(opened.output, nullptr);
  EXPECT_EQ(opened.error, "the MIDI system did not answer");
  EXPECT_LT(open_secs, 4.0);
}

}  // namespace
}  // namespace korvane
