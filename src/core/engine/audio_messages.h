// The audio libraries' own messages. ALSA and JACK print to standard error whatever they meet,
// and PortAudio's start makes them try every device the configuration names: on a machine with
// one input that is a page of "Unknown PCM", "cannot find card" and "Cannot connect to server"
// lines at every start and every device list. Routed here, the messages of such probing are
// dropped and any other one becomes a log line; with KORVANE_DEBUG_AUDIO set in the
// environment every message is logged. A real failure reaches the log anyway, through the
// program's own error line (PortAudio's and the host's error text).
#pragma once

#include <string_view>

namespace korvane {

// Installs the handlers (ALSA's, JACK's error and info functions), once; later calls do nothing.
void route_audio_library_messages();

// While one of these lives on any thread, the libraries' messages count as probing.
class AudioProbing {
 public:
  AudioProbing() noexcept;
  ~AudioProbing();
  AudioProbing(const AudioProbing&) = delete;
  AudioProbing& operator=(const AudioProbing&) = delete;
};

// Whether a library's message is to be logged: not while probing, and never the messages libjack
// gives when no server runs (every client that looks for one, PortAudio's and the MIDI clock's,
// says so itself), unless `debug`.
bool keep_audio_message(std::string_view text, bool probing, bool debug);

// The log's lines of a run's capture, from the capture thread: the device opened and a failure.
void log_device_opened(std::string_view name, std::string_view host_api, int rate_hz,
                       int block_frames, double capture_latency_secs) noexcept;
void log_audio_error(std::string_view message) noexcept;
// PortAudio's name of a host API ("ALSA", "JACK Audio Connection Kit"); "" when unknown.
const char* host_api_name(int host_api_index);

}  // namespace korvane
