#include "core/engine/audio_devices.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#ifdef KORVANE_HAVE_JACK
#include <jack/jack.h>
#endif

#include "core/engine/audio_messages.h"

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
// Set once terminating could abort the process; PortAudio then stays initialised for good.
bool g_keep_initialised = false;  // guarded by session_mutex()

// PortAudio's JACK host API asserts (and aborts the process) when it is terminated after its
// server has gone. A client of our own on the same server tells whether that server is still
// there: its shutdown callback fires when the server dies, and deactivating it is the same round
// trip PortAudio makes first when it terminates.
class JackServerWatch {
 public:
#ifdef KORVANE_HAVE_JACK
  void open() {
    jack_status_t status{};
    client_ = jack_client_open("korvane-watch", JackNoStartServer, &status);
    if (!client_) return;
    jack_on_shutdown(client_, &JackServerWatch::on_shutdown, this);
    if (jack_activate(client_) != 0) lost_.store(true);
  }
  // True when PortAudio may be terminated. Closes the watch either way.
  bool close_and_check() {
    if (!client_) return false;
    // A client whose server shut it down is left alone: libjack frees it by itself at the next
    // client this process opens (the MIDI clock's, a new stream's), so a call on it could touch
    // freed memory.
    const bool alive = !lost_.load() && jack_deactivate(client_) == 0 && !lost_.load();
    if (alive) jack_client_close(client_);
    client_ = nullptr;
    lost_.store(false);
    return alive;
  }

 private:
  static void on_shutdown(void* self) {
    static_cast<JackServerWatch*>(self)->lost_.store(true);
  }
  jack_client_t* client_ = nullptr;
  std::atomic<bool> lost_{false};
#else
  // Without the JACK library there is nothing to watch; a JACK host API is then left alone.
  void open() {}
  bool close_and_check() {
    return false;
  }
#endif
};

JackServerWatch& jack_watch() {
  static auto* watch = new JackServerWatch;  // never destroyed, like the mutex
  return *watch;
}

bool has_jack_host_api() {
  return Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0;
}

}  // namespace

PortAudioSession::PortAudioSession() {
  std::lock_guard lock(session_mutex());
  if (g_session_count == 0 && !g_keep_initialised) {
    const AudioProbing probing;  // PortAudio tries every device the configuration names
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
    if (has_jack_host_api()) jack_watch().open();
  }
  ++g_session_count;
}

PortAudioSession::~PortAudioSession() {
  std::lock_guard lock(session_mutex());
  if (--g_session_count > 0 || g_keep_initialised) return;
  if (has_jack_host_api() && !jack_watch().close_and_check()) {
    // Its JACK server is gone (or cannot be checked): terminating would abort. The devices of
    // the other host APIs keep working; the list is no longer refreshed in this process.
    g_keep_initialised = true;
    return;
  }
  const AudioProbing probing;
  Pa_Terminate();
}

bool PortAudioSession::kept_initialised() {
  std::lock_guard lock(session_mutex());
  return g_keep_initialised;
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
