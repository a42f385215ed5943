// Which of the audio libraries' messages reach the log.
#include <gtest/gtest.h>

#include <string>

#include "core/engine/audio_messages.h"

namespace korvane {
namespace {

TEST(AudioMessages, ProbingAndNoServerMessagesAreDroppedOthersKeptAllWhenDebugging) {
  struct Case {
    std::string text;
    bool probing;
    bool kept;
  };
  const Case cases[] = {
      // PortAudio's start trying the configuration's devices.
      {"snd_pcm_open_noupdate: Unknown PCM cards.pcm.rear", true, false},
      {"parse_card: cannot find card '0'", true, false},
      // A message of a stream in use: the device's own trouble.
      {"snd_pcm_recover: overrun occurred", false, true},
      {"snd_pcm_hw_open: Device or resource busy", false, true},
      // libjack looking for a server that is not there, from any client.
      {"Cannot connect to server socket err = No such file or directory", false, false},
      {"Cannot connect to server request channel", false, false},
      {"jack server is not running or cannot be started", false, false},
      {"JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", false,
       false},
      {"Cannot lock down 82280346 byte memory area (Cannot allocate memory)", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_audio_message(c.text, c.probing, /*debug=*/false), c.kept) << c.text;
    EXPECT_TRUE(keep_audio_message(c.text, c.probing, /*debug=*/true)) << c.text;
  }
}

}  // namespace
}  // namespace korvane
