// The MIDI clock end to end on the test run's own JACK server (the dummy driver of the virtual
// audio device, 256-frame periods), which the audio tests take in turn, so nothing else streams:
// a real Metronome on real timers drives the MidiClock, which sends through its virtual port
// "KORVANE:clock" to a JACK client of this test that records each byte with the JACK frame it
// arrived in and the start time of that cycle. RtMidi writes a message at the start of the JACK
// period after it was sent, so single intervals are quantised to the period (5.8 ms at 44.1 kHz);
// the mean is taken over the whole run. The dummy driver counts frames per cycle, and cycles come
// late on a loaded machine, so the frames are dated by JACK's cycle start times rather than
// counted at the nominal rate.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/beat/metronome.h"
#include "core/clock.h"
#include "core/sync/midi_clock.h"
#include "core/sync/midi_port.h"
#include "support/real_timers.h"
#include "support/test_support.h"

namespace korvane {
namespace {

struct NoView : MetronomeView {
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

// The window's adapter, reduced to the clock's share.
struct ClockOutput : TempoOutput {
  explicit ClockOutput(MidiClock& c) : clock(c) {}
  bool has_sender() const override { return true; }
  void send_bpm(double) override {}
  void send_beat() override {}
  void send_resync() override {}
  void schedule_beat(std::optional<double> t, double period, UiTimers&) override {
    clock.next_tick(t, period);
  }
  void beat_ticked(double, int, double) override { clock.ticked(); }
  void bar_resynced(double t) override { clock.resynced(t); }
  MidiClock& clock;
};

// A JACK client with one MIDI input that keeps every one-byte event it receives.
class MidiRecorder {
 public:
  struct Event {
    jack_nframes_t frame;        // JACK frame time of the byte
    jack_time_t cycle_usecs;     // when JACK began the cycle that delivered it
    jack_nframes_t cycle_frame;  // the frame that cycle began at
    std::uint8_t byte;
  };

  MidiRecorder() {
    jack_status_t status{};
    client_ = jack_client_open("midi-rec", JackNoStartServer, &status);
    if (!client_) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &MidiRecorder::process, this);
    jack_set_xrun_callback(client_, &MidiRecorder::xrun, this);
    jack_activate(client_);
  }
  ~MidiRecorder() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return client_ && port_; }
  jack_client_t* client() const { return client_; }
  std::string port_name() const { return jack_port_name(port_); }
  std::vector<Event> events() const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    return {events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  int xruns() const { return xruns_.load(); }
  bool has(std::uint8_t byte) const {
    for (const Event& e : events()) {
      if (e.byte == byte) return true;
    }
    return false;
  }

 private:
  static int process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<MidiRecorder*>(arg);
    void* buf = jack_port_get_buffer(self->port_, nframes);
    jack_nframes_t cycle_frame = 0;
    jack_time_t cycle_usecs = 0, next_usecs = 0;
    float period_usecs = 0;
    jack_get_cycle_times(self->client_, &cycle_frame, &cycle_usecs, &next_usecs, &period_usecs);
    const jack_nframes_t n = jack_midi_get_event_count(buf);
    std::size_t count = self->count_.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < n && count < self->events_.size(); ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != 1) continue;
      self->events_[count++] = {cycle_frame + ev.time, cycle_usecs, cycle_frame, ev.buffer[0]};
    }
    self->count_.store(count, std::memory_order_release);
    return 0;
  }

  static int xrun(void* arg) {
    static_cast<MidiRecorder*>(arg)->xruns_.fetch_add(1);
    return 0;
  }

  std::atomic<int> xruns_{0};
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::array<Event, 4096> events_{};
  std::atomic<std::size_t> count_{0};
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(y.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// Counts what the clock sends, on its way to the port.
struct SentCounts {
  std::atomic<int> starts{0}, clocks{0}, stops{0};
  std::atomic<int> first{-1};  // the first byte sent
};

class CountingOutput final : public MidiOutput {
 public:
  CountingOutput(std::unique_ptr<MidiOutput> out, SentCounts& counts)
      : out_(std::move(out)), counts_(counts) {}
  void send(const std::uint8_t* bytes, std::size_t n) noexcept override {
    for (std::size_t i = 0; i < n; ++i) {
      int none = -1;
      counts_.first.compare_exchange_strong(none, bytes[i]);
      if (bytes[i] == MIDI_START_BYTE) counts_.starts.fetch_add(1);
      if (bytes[i] == MIDI_CLOCK_BYTE) counts_.clocks.fetch_add(1);
      if (bytes[i] == MIDI_STOP_BYTE) counts_.stops.fetch_add(1);
    }
    out_->send(bytes, n);
  }

 private:
  std::unique_ptr<MidiOutput> out_;
  SentCounts& counts_;
};

TEST(MidiClockJack, AReceiverGetsAStartThen24ClocksPerBeatAt120BpmAndAStopAtStop) {
  ASSERT_EQ(pick_midi_backend(), MidiBackend::kJack);
  MidiRecorder rec;
  ASSERT_TRUE(rec.ok());
  const double rate_hz = jack_get_sample_rate(rec.client());

  MidiOpenResult opened = open_midi_output(std::string(MIDI_VIRTUAL_PORT));
  ASSERT_TRUE(opened.output) << opened.error;
  const char** ports =
      jack_get_ports(rec.client(), "^KORVANE:", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  ASSERT_NE(ports, nullptr);
  const std::string ours = ports[0];
  jack_free(ports);
  EXPECT_EQ(ours, std::string(MIDI_CLIENT_NAME) + ":" + MIDI_PORT_NAME);
  ASSERT_EQ(jack_connect(rec.client(), ours.c_str(), rec.port_name().c_str()), 0);

  SentCounts sent;
  MidiClock clock(std::make_unique<CountingOutput>(std::move(opened.output), sent));
  ClockOutput out(clock);
  NoView view;
  test::RealTimers timers;
  bool running = true;
  constexpr int PERIOD_MS = 500;  // 120 BPM
  Metronome metro(timers, out, view,
                  {system_clock(), [&] { return running; }, [] { return PERIOD_MS; }});
  const int xruns_before = rec.xruns();
  clock.run_started();
  const double first = steady_seconds() + 0.1;
  metro._phase_correct(first);
  constexpr int BEATS = 5;
  timers.run_until(first + (BEATS - 0.5) * PERIOD_MS / 1000.0);
  metro.cancel_tick();
  running = false;
  clock.run_stopped();
  ASSERT_TRUE(test::eventually([&] { return sent.stops.load() == 1; }));
  const bool stop_received =
      test::eventually([&] { return rec.has(MIDI_STOP_BYTE); }, std::chrono::milliseconds(1000));
  const int xruns = rec.xruns() - xruns_before;

  // What the clock sent: a Start first, 24 clocks per beat from the Start's (beat 1) to STOP
  // half-way through beat BEATS, one Stop.
  constexpr int PULSES = MidiClockSchedule::PULSES_PER_BEAT;
  EXPECT_EQ(sent.first.load(), MIDI_START_BYTE);
  EXPECT_EQ(sent.starts.load(), 1);
  EXPECT_NEAR(sent.clocks.load(), (BEATS - 1) * PULSES + PULSES / 2 + 1, 2);

  // What arrived. A cycle the server missed (an xrun: a loaded machine, or a client slowed down
  // by a sanitizer) loses what it carried; nothing else may go missing or come out of order.
  const std::vector<MidiRecorder::Event> events = rec.events();
  ASSERT_GE(events.size(), 3u);
  const auto starts = std::count_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.byte == MIDI_START_BYTE; });
  if (xruns == 0) {
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(stop_received);
  }
  EXPECT_LE(starts, 1);
  if (starts == 1) {
    EXPECT_EQ(events.front().byte, MIDI_START_BYTE);
  }
  if (stop_received) {
    EXPECT_EQ(events.back().byte, MIDI_STOP_BYTE);
  }
  std::vector<double> clock_secs;  // JACK's time of each clock's frame
  std::vector<jack_nframes_t> clock_frames;
  for (const MidiRecorder::Event& e : events) {
    if (e.byte != MIDI_CLOCK_BYTE) continue;
    clock_frames.push_back(e.frame);
    clock_secs.push_back(e.cycle_usecs * 1e-6 + double(e.frame - e.cycle_frame) / rate_hz);
  }
  const int received = static_cast<int>(clock_secs.size());
  if (xruns == 0) {
    EXPECT_EQ(received, sent.clocks.load());
  } else {
    EXPECT_LE(sent.clocks.load() - received, 2 * xruns) << xruns << " xruns";
  }
  ASSERT_GE(received, sent.clocks.load() * 3 / 4) << xruns << " xruns";

  // Each clock's place in the sequence: its index when none was lost. Otherwise the place is
  // found from its time: a clock is off by a JACK period (under 6 ms) either way, and by how late
  // the clock thread woke, so a place already taken goes to the clock after it. A clock running
  // 0.5 % or more slow would place its last clock beyond what was sent.
  const double nominal_ms = PERIOD_MS / double(PULSES);
  std::vector<double> places;
  std::vector<double> steps_ms;
  for (int i = 0; i < received; ++i) {
    double place = i;
    if (received != sent.clocks.load()) {
      place = std::round((clock_secs[i] - clock_secs[0]) * 1e3 / nominal_ms);
      if (i > 0) place = std::max(place, places.back() + 1);
    }
    places.push_back(place);
    if (i > 0) steps_ms.push_back((clock_secs[i] - clock_secs[i - 1]) * 1e3);
  }
  const std::string all = testing::PrintToString(steps_ms);
  EXPECT_LE(places.back(), sent.clocks.load() - 1) << all;
  for (int i = 1; i < received; ++i) {
    // Per interval (per place): a period's quantisation either side, and room for a busy
    // machine.
    EXPECT_GE(steps_ms[i - 1], 0.0) << all;
    EXPECT_LT(steps_ms[i - 1] / (places[i] - places[i - 1]), 2 * nominal_ms + 20.0) << all;
  }

  // The mean interval: the least-squares slope of the clocks' times over their places. A server
  // that missed cycles dates the cycles after them from its recovered clock: a few xruns leave
  // it a few tenths of a percent off, and a server that missed a good part of its cycles (a
  // sanitized build on a loaded machine: 46 in 2.7 s once) is no reference at all. The pulses
  // per beat are counted above whatever the server did.
  const double mean_ms = slope(places, clock_secs) * 1e3;
  const double bound = xruns == 0 ? 0.001 : xruns <= 3 ? 0.01 : 0.05;
  EXPECT_NEAR(mean_ms, nominal_ms, nominal_ms * bound) << xruns << " xruns; " << all;
  // Frames counted at the nominal rate; only a loaded machine's late cycles stretch them.
  std::vector<double> frame_secs;
  for (jack_nframes_t f : clock_frames) {
    frame_secs.push_back((f - clock_frames[0]) / rate_hz);
  }
  const double frame_mean_ms = slope(places, frame_secs) * 1e3;
  EXPECT_NEAR(frame_mean_ms, nominal_ms, nominal_ms * 0.05) << all;
  std::printf(
      "%d of %d clocks received (%d xruns); mean interval %.4f ms (cycle-dated frames), "
      "%.4f ms (frames at %d Hz)\n",
      received, sent.clocks.load(), xruns, mean_ms, frame_mean_ms, static_cast<int>(rate_hz));
}

TEST(MidiClockJack, ANamedPortIsConnectedToAndAnAbsentOneIsNamedInTheError) {
  MidiRecorder rec;
  ASSERT_TRUE(rec.ok());

  const MidiOpenResult absent = open_midi_output("nobody:in");
  EXPECT_FALSE(absent.output);
  EXPECT_NE(absent.error.find("nobody:in"), std::string::npos) << absent.error;

  const std::vector<std::string> listed = list_midi_outputs();
  EXPECT_NE(std::find(listed.begin(), listed.end(), rec.port_name()), listed.end())
      << testing::PrintToString(listed);
  MidiOpenResult opened = open_midi_output(rec.port_name());
  ASSERT_TRUE(opened.output) << opened.error;
  // Again until one arrives: a cycle the server misses loses what it carried.
  const std::uint8_t clock_byte = MIDI_CLOCK_BYTE;
  EXPECT_TRUE(test::eventually([&] {
    opened.output->send(&clock_byte, 1);
    return rec.has(MIDI_CLOCK_BYTE);
  }));
}

}  // namespace
}  // namespace korvane
