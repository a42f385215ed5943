#include "core/audio_devices.h"

#include <portaudio.h>

#include <mutex>
#include <stdexcept>

namespace korvane {
namespace {

// Pa_Initialize and Pa_Terminate are not thread-safe, and the UI thread lists devices while a
// capture thread may be opening its stream. One process-wide count keeps PortAudio initialised
// while any session lives, so no thread initialises or terminates it under another's feet.
// Never destroyed: a capture thread still running at exit may end its session after statics go.
std::mutex& session_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
int g_session_count = 0;  // guarded by session_mutex()

}  // namespace

PortAudioSession::PortAudioSession() {
  std::lock_guard lock(session_mutex());
  if (g_session_count == 0) {
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
  }
  ++g_session_count;
}

PortAudioSession::~PortAudioSession() {
  std::lock_guard lock(session_mutex());
  if (--g_session_count == 0) Pa_Terminate();
}

std::vector<AudioDeviceInfo> list_audio_devices() {
  PortAudioSession session;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw std::runtime_error(Pa_GetErrorText(count));
  std::vector<AudioDeviceInfo> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    // An entry per index, even an unreadable one, keeps list positions equal to device indices.
    AudioDeviceInfo entry;
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
      entry.name = info->name ? info->name : "";
      entry.max_input_channels = info->maxInputChannels;
      entry.default_sample_rate = info->defaultSampleRate;
    }
    devices.push_back(std::move(entry));
  }
  return devices;
}

}  // namespace korvane
