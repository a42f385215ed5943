// PortAudio's device list, for the start-up check of the saved input and the settings window.
#pragma once

#include <string>
#include <vector>

namespace korvane {

struct AudioDeviceInfo {
  std::string name;
  int max_input_channels = 0;
  double default_sample_rate = 0.0;
};

// Every device in PortAudio's order (input-only, output-only and duplex). Throws
// std::runtime_error with PortAudio's message when the list cannot be read.
std::vector<AudioDeviceInfo> list_audio_devices();

// Keeps PortAudio initialised for its lifetime; the last session to end terminates it, so the
// next one sees a fresh device list. When terminating could abort the process (a JACK server
// that went away under PortAudio's JACK host API), PortAudio instead stays initialised until
// the process ends.
class PortAudioSession {
 public:
  PortAudioSession();  // throws std::runtime_error with PortAudio's message
  ~PortAudioSession();
  // True once PortAudio has been kept initialised for that reason.
  static bool kept_initialised();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
};

}  // namespace korvane
