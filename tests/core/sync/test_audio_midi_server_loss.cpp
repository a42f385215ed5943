// A JACK MIDI output whose server went away, on a private server of this test's (dummy driver)
// killed by its pid: it says it is lost, sends return at once although nothing drains its
// buffer any more, and dropping it after the server came back (when libjack has freed the dead
// client) is safe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/sync/midi_port.h"
#include "support/test_support.h"

namespace korvane {
namespace {

TEST(MidiServerLoss, AnOutputWhoseServerWentAwayIsLostSendsNothingAndGoesSafely) {
  test::PrivateAudioServer server;
  // A loaded machine's new server may refuse a client or two, which opening takes for no JACK.
  ASSERT_TRUE(test::eventually([] { return pick_midi_backend() == MidiBackend::kJack; },
                               std::chrono::milliseconds(10000)));
  MidiOpenResult opened = open_midi_output(std::string(MIDI_VIRTUAL_PORT));
  ASSERT_TRUE(opened.output) << opened.error;
  MidiOutput& out = *opened.output;
  EXPECT_EQ(out.lost(), "");
  EXPECT_TRUE(out.ready_for_run());

  server.kill_server();
  ASSERT_TRUE(test::eventually([&] { return !out.lost().empty(); }));
  EXPECT_EQ(out.lost(), "JACK MIDI: the server went away");
  EXPECT_FALSE(out.ready_for_run());
  // Far more than the back-end's buffer holds: a send that waited for room would wait for good.
  const std::uint8_t clock = 0xF8;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) out.send(&clock, 1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);

  server.start();
  EXPECT_TRUE(open_midi_output(std::string(MIDI_VIRTUAL_PORT)).output) << "a new client works";
  opened.output.reset();
}

}  // namespace
}  // namespace korvane
