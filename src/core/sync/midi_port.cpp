#include "core/sync/midi_port.h"

#include <RtMidi.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#ifdef KORVANE_HAVE_JACK
#include <jack/jack.h>
#endif

#include "core/thread_name.h"

namespace korvane {
namespace {

constexpr int JACK_PROBE_ATTEMPTS = 3;
constexpr std::chrono::milliseconds JACK_PROBE_PAUSE{20};
// How long the UI thread waits for the MIDI system to list or open ports.
constexpr std::chrono::milliseconds MIDI_ANSWER_LIMIT{3000};

// Runs `work` on a thread of its own and waits at most `limit` for its result. A client open can
// hang for good in libjack (a server stopped while the client connects), and the callers are on
// the UI thread; a late result is dropped by the thread that made it.
template <class R>
std::optional<R> within(std::chrono::milliseconds limit, std::function<R()> work) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<R> result;
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)] {
    name_this_thread("kv-midi-port");
    R r = work();
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(r));
    state->done.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  if (!state->done.wait_for(lock, limit, [&] { return state->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(state->result);
}

RtMidi::Api rtmidi_api(MidiBackend b) {
  return b == MidiBackend::kJack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
}

// Errors come here instead of being thrown or printed, so a missing back-end is only an answer.
void keep_error(RtMidiError::Type type, const std::string& text, void* user) {
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
  auto* error = static_cast<std::string*>(user);
  if (error->empty()) *error = text;
}

class RtMidiOutput final : public MidiOutput {
 public:
  explicit RtMidiOutput(std::unique_ptr<RtMidiOut> out, std::unique_ptr<std::string> errors)
      : out_(std::move(out)), errors_(std::move(errors)) {}
  ~RtMidiOutput() override { out_->closePort(); }
  void send(const std::uint8_t* bytes, std::size_t n) noexcept override {
    // Both back-ends copy into a buffer of their own here: JACK into its ring buffer, written
    // out in the next period, ALSA into its sequencer's output queue.
    try {
      out_->sendMessage(bytes, n);
    } catch (...) {
      // A send the back-end refused is one lost clock message; the next one tries again.
    }
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<std::string> errors_;  // the error callback's target, alive with out_
};

std::unique_ptr<RtMidiOut> make_out(MidiBackend b, std::string* errors) {
  auto out = std::make_unique<RtMidiOut>(rtmidi_api(b), MIDI_CLIENT_NAME);
  out->setErrorCallback(&keep_error, errors);
  return out;
}

}  // namespace

MidiBackend pick_midi_backend() {
#ifdef KORVANE_HAVE_JACK
  // A server that is there but busy (a loaded machine) can refuse one client now and then; only
  // a server that cannot be reached at all means there is none.
  for (int attempt = 0; attempt < JACK_PROBE_ATTEMPTS; ++attempt) {
    jack_status_t status{};
    if (jack_client_t* c = jack_client_open("korvane-probe", JackNoStartServer, &status)) {
      jack_client_close(c);
      return MidiBackend::kJack;
    }
    if (status & JackServerFailed) break;
    std::this_thread::sleep_for(JACK_PROBE_PAUSE);
  }
#endif
  return MidiBackend::kAlsa;
}

std::string_view midi_backend_name(MidiBackend b) {
  return b == MidiBackend::kJack ? "JACK" : "ALSA";
}

std::vector<std::string> list_midi_outputs_now() {
  std::vector<std::string> names;
  try {
    std::string errors;
    const std::unique_ptr<RtMidiOut> out = make_out(pick_midi_backend(), &errors);
    const unsigned n = out->getPortCount();
    for (unsigned i = 0; i < n; ++i) {
      std::string name = out->getPortName(i);
      if (!name.empty()) names.push_back(std::move(name));
    }
  } catch (const std::exception&) {
    // No sequencer (no /dev/snd/seq) and no JACK server: no ports to offer.
  }
  return names;
}

MidiOpenResult open_midi_output_now(const std::string& port) {
  const MidiBackend backend = pick_midi_backend();
  const std::string where = std::string(midi_backend_name(backend)) + " MIDI";
  try {
    auto errors = std::make_unique<std::string>();
    std::unique_ptr<RtMidiOut> out = make_out(backend, errors.get());
    if (!errors->empty()) return {nullptr, where + ": " + *errors};
    if (port == MIDI_VIRTUAL_PORT) {
      out->openVirtualPort(MIDI_PORT_NAME);
    } else {
      const unsigned n = out->getPortCount();
      unsigned i = 0;
      while (i < n && out->getPortName(i) != port) ++i;
      if (i == n) return {nullptr, where + " has no port \u201c" + port + "\u201d"};
      out->openPort(i, MIDI_PORT_NAME);
    }
    // isPortOpen() tells only of connected ports; a virtual port shows only in errors.
    if (!errors->empty() || (port != MIDI_VIRTUAL_PORT && !out->isPortOpen())) {
      return {nullptr, where + ": " + (errors->empty() ? "the port did not open" : *errors)};
    }
    return {std::make_unique<RtMidiOutput>(std::move(out), std::move(errors)), {}};
  } catch (const std::exception& e) {
    return {nullptr, where + ": " + e.what()};
  }
}

std::vector<std::string> list_midi_outputs() {
  return within<std::vector<std::string>>(MIDI_ANSWER_LIMIT, &list_midi_outputs_now)
      .value_or(std::vector<std::string>{});
}

MidiOpenResult open_midi_output(const std::string& port) {
  std::optional<MidiOpenResult> opened =
      within<MidiOpenResult>(MIDI_ANSWER_LIMIT, [port] { return open_midi_output_now(port); });
  if (!opened) return {nullptr, "the MIDI system did not answer"};
  return std::move(*opened);
}

}  // namespace korvane
