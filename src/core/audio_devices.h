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

// Keeps PortAudio initialised for its lifetime (PortAudio counts nested initialisations).
class PortAudioSession {
 public:
  PortAudioSession();  // throws std::runtime_error with PortAudio's message
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
};

}  // namespace korvane
