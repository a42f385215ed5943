#include "core/sync/midi_port.h"

#include <RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#ifdef KORVANE_HAVE_JACK
#include <jack/jack.h>
#endif

#include "core/spsc_queue.h"
#include "core/sync/midi_input.h"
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

#ifdef KORVANE_HAVE_JACK
// Tells when the JACK server of the output goes away. libjack says so only to a client's shutdown
// callback, and RtMidi sets none on its client, so a client of our own without ports stands in:
// both end with the server. It also reads the server's port graph for the output.
class JackWatch {
 public:
  // Null when no server answers.
  static std::unique_ptr<JackWatch> open() {
    auto watch = std::unique_ptr<JackWatch>(new JackWatch);
    jack_status_t status{};
    watch->client_ = jack_client_open("KORVANE-watch", JackNoStartServer, &status);
    if (!watch->client_) return nullptr;
    jack_on_info_shutdown(watch->client_, &JackWatch::on_shutdown, watch.get());
    return watch;
  }
  ~JackWatch() {
    // A client the server shut down is never closed: see abandon().
    if (!gone()) jack_client_close(client_);
  }
  JackWatch(const JackWatch&) = delete;
  JackWatch& operator=(const JackWatch&) = delete;

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  // The full names of the ports connected to `port`; none when it does not exist.
  std::vector<std::string> connections(const std::string& port) const {
    std::vector<std::string> names;
    if (gone()) return names;
    jack_port_t* p = jack_port_by_name(client_, port.c_str());
    if (!p) return names;
    if (const char** c = jack_port_get_all_connections(client_, p)) {
      for (const char** n = c; *n; ++n) names.emplace_back(*n);
      jack_free(c);
    }
    return names;
  }

 private:
  JackWatch() = default;
  static void on_shutdown(jack_status_t, const char*, void* self) {
    static_cast<JackWatch*>(self)->gone_.store(true, std::memory_order_release);
  }
  jack_client_t* client_ = nullptr;
  std::atomic<bool> gone_{false};
};
#else
class JackWatch {
 public:
  bool gone() const { return false; }
  std::vector<std::string> connections(const std::string&) const { return {}; }
};
#endif

constexpr std::chrono::milliseconds JACK_CONNECTION_WAIT{1000};
constexpr std::chrono::milliseconds JACK_CONNECTION_PAUSE{5};

class RtMidiOutput final : public MidiOutput {
 public:
  RtMidiOutput(MidiBackend backend, std::unique_ptr<RtMidiOut> out,
               std::unique_ptr<std::string> errors, std::unique_ptr<JackWatch> watch)
      : backend_(backend),
        out_(std::move(out)),
        errors_(std::move(errors)),
        watch_(std::move(watch)) {}
  ~RtMidiOutput() override {
    if (server_gone()) {
      abandon();
      return;
    }
    out_->closePort();
    out_.reset();
    watch_.reset();
  }
  RtMidiOutput(const RtMidiOutput&) = delete;
  RtMidiOutput& operator=(const RtMidiOutput&) = delete;

  RtMidiOut& rtmidi() { return *out_; }
  // Connects to `target`, another program's port, and remembers which of its connections is
  // ours, so that ready_for_run() can tell when the connection went with the port.
  void open_port(unsigned index, const std::string& target) {
    target_ = target;
    if (!watch_) {
      out_->openPort(index, MIDI_PORT_NAME);
      return;
    }
    const std::vector<std::string> before = watch_->connections(target);
    out_->openPort(index, MIDI_PORT_NAME);
    // The server shows a new connection from its next cycle on.
    const auto until = std::chrono::steady_clock::now() + JACK_CONNECTION_WAIT;
    do {
      for (const std::string& c : watch_->connections(target)) {
        const bool new_one = std::find(before.begin(), before.end(), c) == before.end();
        if (new_one && c.ends_with(std::string(":") + MIDI_PORT_NAME)) {
          ours_ = c;
          return;
        }
      }
      std::this_thread::sleep_for(JACK_CONNECTION_PAUSE);
    } while (std::chrono::steady_clock::now() < until);
  }

  void send(const std::uint8_t* bytes, std::size_t n) noexcept override {
    // A dead client's ring buffer is no longer emptied, and RtMidi waits for room in it for good.
    if (server_gone()) return;
    // Both back-ends copy into a buffer of their own here: JACK into its ring buffer, written
    // out in the next period, ALSA into its sequencer's output queue.
    try {
      out_->sendMessage(bytes, n);
    } catch (...) {
      // A send the back-end refused is one lost clock message; the next one tries again.
    }
  }
  std::string lost() const override {
    return server_gone() ? std::string(midi_backend_name(backend_)) + " MIDI: the server went away"
                         : std::string();
  }
  bool ready_for_run() const override {
    if (server_gone()) return false;
    if (target_.empty()) return true;  // our own port: others connect to it
    // RtMidi cannot tell whether an ALSA subscription still stands; opening again costs little.
    if (backend_ != MidiBackend::kJack || ours_.empty()) return false;
    const std::vector<std::string> c = watch_->connections(target_);
    return std::find(c.begin(), c.end(), ours_) != c.end();
  }

 private:
  bool server_gone() const { return watch_ && watch_->gone(); }

  // libjack frees a client the server shut down by itself, at the next client the process opens,
  // and every call RtMidi's destructor makes on it (unregistering the port, closing the client)
  // then touches freed memory. So what a dead server leaves is never destroyed: it is kept here,
  // reachable, a few hundred bytes for each time a server went away under a running program.
  void abandon() {
    struct Remains {
      std::unique_ptr<RtMidiOut> out;
      std::unique_ptr<std::string> errors;  // RtMidi's error callback still points here
      std::unique_ptr<JackWatch> watch;     // and libjack's shutdown callback here
    };
    // Never destroyed: an output may go after the statics do.
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<Remains>;
    std::lock_guard lock(*mutex);
    kept->push_back({std::move(out_), std::move(errors_), std::move(watch_)});
  }

  MidiBackend backend_;
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<std::string> errors_;  // the error callback's target, alive with out_
  std::unique_ptr<JackWatch> watch_;     // JACK only
  std::string target_;                   // the other program's port, when not our own
  std::string ours_;                     // our port's full name, once it was seen connected
};

// The names of a client's ports in RtMidi's order, the nameless left out: inputs and outputs alike.
std::vector<std::string> port_names(RtMidi& m) {
  std::vector<std::string> names;
  const unsigned n = m.getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    std::string name = m.getPortName(i);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// The index of the port called `name`, when the client lists one.
std::optional<unsigned> port_index(RtMidi& m, const std::string& name) {
  const unsigned n = m.getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    if (m.getPortName(i) == name) return i;
  }
  return std::nullopt;
}

std::unique_ptr<RtMidiOut> make_out(MidiBackend b, std::string* errors) {
  auto out = std::make_unique<RtMidiOut>(rtmidi_api(b), MIDI_CLIENT_NAME);
  out->setErrorCallback(&keep_error, errors);
  return out;
}

// RtMidi hands the callback's target to its input thread (JACK's process thread, running since
// the RtMidiIn was made) through a plain field, with no barrier of its own: an input is
// published with a release here after its target is built, and every message acquires first, so
// the thread never sees the target half-made.
std::atomic<std::uint64_t> g_inputs_published{0};

// The controller's input. RtMidi calls on_message on its own thread; the queue is its only link
// to the UI thread.
class RtMidiInput final : public MidiInput {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 256;

  RtMidiInput(MidiBackend backend, std::unique_ptr<RtMidiIn> in, std::unique_ptr<std::string> errors,
              std::unique_ptr<JackWatch> watch, std::function<void()> waker)
      : backend_(backend),
        in_(std::move(in)),
        errors_(std::move(errors)),
        watch_(std::move(watch)),
        shared_(std::make_unique<Shared>(std::move(waker))) {
    // Only channel messages are wanted; the clock and active sensing would fill the queue.
    in_->ignoreTypes(true, true, true);
    in_->setCallback(&RtMidiInput::on_message, shared_.get());
    g_inputs_published.fetch_add(1, std::memory_order_release);
  }
  ~RtMidiInput() override {
    if (watch_ && watch_->gone()) {
      // As for the output: what a dead server leaves is kept, never destroyed.
      static auto* mutex = new std::mutex;
      static auto* kept = new std::vector<std::unique_ptr<RtMidiInput>>;
      std::lock_guard lock(*mutex);
      auto* remains = new RtMidiInput(std::move(*this));
      kept->emplace_back(remains);
      return;
    }
    if (in_) {
      in_->cancelCallback();
      in_->closePort();
      in_.reset();  // its client closed (its thread ended) before the queue goes
    }
  }
  RtMidiInput(const RtMidiInput&) = delete;
  RtMidiInput& operator=(const RtMidiInput&) = delete;

  RtMidiIn& rtmidi() { return *in_; }
  std::optional<MidiInMessage> next() override { return shared_->queue.try_pop(); }
  std::string lost() const override {
    return watch_ && watch_->gone()
               ? std::string(midi_backend_name(backend_)) + " MIDI: the server went away"
               : std::string();
  }

 private:
  struct Shared {
    explicit Shared(std::function<void()> w) : waker(std::move(w)) {}
    SpscQueue<MidiInMessage> queue{QUEUE_CAPACITY};
    std::function<void()> waker;
  };
  // Moves what a dead server left into an object that is never destroyed.
  RtMidiInput(RtMidiInput&& o) noexcept
      : backend_(o.backend_),
        in_(std::move(o.in_)),
        errors_(std::move(o.errors_)),
        watch_(std::move(o.watch_)),
        shared_(std::move(o.shared_)) {}

  static void on_message(double, std::vector<unsigned char>* bytes, void* user) {
    if (!bytes) return;
    (void)g_inputs_published.load(std::memory_order_acquire);
    auto* shared = static_cast<Shared*>(user);
    const std::optional<MidiInMessage> m = read_midi_message(bytes->data(), bytes->size());
    if (!m || !shared->queue.try_push(*m)) return;
    if (shared->waker) shared->waker();
  }

  MidiBackend backend_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<std::string> errors_;
  std::unique_ptr<JackWatch> watch_;
  std::unique_ptr<Shared> shared_;  // the callback's target, alive with in_
};

std::unique_ptr<RtMidiIn> make_in(MidiBackend b, std::string* errors) {
  auto in = std::make_unique<RtMidiIn>(rtmidi_api(b), MIDI_CLIENT_NAME, RtMidiInput::QUEUE_CAPACITY);
  in->setErrorCallback(&keep_error, errors);
  return in;
}

std::vector<std::string> list_midi_inputs_now() {
  try {
    std::string errors;
    return port_names(*make_in(pick_midi_backend(), &errors));
  } catch (const std::exception&) {
    return {};
  }
}

MidiInputOpenResult open_midi_input_now(const std::string& port, std::function<void()> waker) {
  const MidiBackend backend = pick_midi_backend();
  const std::string where = std::string(midi_backend_name(backend)) + " MIDI";
  try {
    std::unique_ptr<JackWatch> watch;
#ifdef KORVANE_HAVE_JACK
    if (backend == MidiBackend::kJack && !(watch = JackWatch::open())) {
      return {nullptr, where + ": the server did not answer"};
    }
#endif
    auto errors = std::make_unique<std::string>();
    std::string* error = errors.get();
    auto input = std::make_unique<RtMidiInput>(backend, make_in(backend, error), std::move(errors),
                                               std::move(watch), std::move(waker));
    RtMidiIn& in = input->rtmidi();
    if (!error->empty()) return {nullptr, where + ": " + *error};
    if (port == MIDI_VIRTUAL_PORT) {
      in.openVirtualPort(MIDI_INPUT_PORT_NAME);
    } else {
      const std::optional<unsigned> i = port_index(in, port);
      if (!i) return {nullptr, where + " has no port \u201c" + port + "\u201d"};
      in.openPort(*i, MIDI_INPUT_PORT_NAME);
    }
    if (!error->empty() || (port != MIDI_VIRTUAL_PORT && !in.isPortOpen())) {
      return {nullptr, where + ": " + (error->empty() ? "the port did not open" : *error)};
    }
    return {std::move(input), {}};
  } catch (const std::exception& e) {
    return {nullptr, where + ": " + e.what()};
  }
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
  try {
    std::string errors;
    return port_names(*make_out(pick_midi_backend(), &errors));
  } catch (const std::exception&) {
    // No sequencer (no /dev/snd/seq) and no JACK server: no ports to offer.
    return {};
  }
}

MidiOpenResult open_midi_output_now(const std::string& port) {
  const MidiBackend backend = pick_midi_backend();
  const std::string where = std::string(midi_backend_name(backend)) + " MIDI";
  try {
    std::unique_ptr<JackWatch> watch;
#ifdef KORVANE_HAVE_JACK
    // Before RtMidi's client, so that a server that goes away from now on is seen go.
    if (backend == MidiBackend::kJack && !(watch = JackWatch::open())) {
      return {nullptr, where + ": the server did not answer"};
    }
#endif
    auto errors = std::make_unique<std::string>();
    std::string* error = errors.get();
    // Made first, so that whatever follows leaves a client of a server that went meanwhile alone.
    auto output = std::make_unique<RtMidiOutput>(backend, make_out(backend, error),
                                                 std::move(errors), std::move(watch));
    RtMidiOut& out = output->rtmidi();
    if (!error->empty()) return {nullptr, where + ": " + *error};
    if (port == MIDI_VIRTUAL_PORT) {
      out.openVirtualPort(MIDI_PORT_NAME);
    } else {
      const std::optional<unsigned> i = port_index(out, port);
      if (!i) return {nullptr, where + " has no port \u201c" + port + "\u201d"};
      output->open_port(*i, port);
    }
    // isPortOpen() tells only of connected ports; a virtual port shows only in errors.
    if (!error->empty() || (port != MIDI_VIRTUAL_PORT && !out.isPortOpen())) {
      return {nullptr, where + ": " + (error->empty() ? "the port did not open" : *error)};
    }
    return {std::move(output), {}};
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

namespace korvane {

std::vector<std::string> list_midi_inputs() {
  return within<std::vector<std::string>>(MIDI_ANSWER_LIMIT, &list_midi_inputs_now)
      .value_or(std::vector<std::string>{});
}

MidiInputOpenResult open_midi_input(const std::string& port, std::function<void()> waker) {
  std::optional<MidiInputOpenResult> opened = within<MidiInputOpenResult>(
      MIDI_ANSWER_LIMIT, [port, waker] { return open_midi_input_now(port, waker); });
  if (!opened) return {nullptr, "the MIDI system did not answer"};
  return std::move(*opened);
}

}  // namespace korvane
