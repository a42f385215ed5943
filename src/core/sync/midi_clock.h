// MidiClock: sends MIDI clock (24 per beat), Start and Stop, phase-locked to the metronome, from a
// thread of its own that sleeps to absolute deadlines on the monotonic clock. The UI thread
// reports what the metronome does (the TempoOutput calls, through the window's adapter) and the
// run's START and STOP; those go over a lock-free single-producer queue, so neither side blocks
// and nothing is allocated per message. The timing itself is MidiClockSchedule's.
//
// Threads: the public calls belong to the UI thread; the clock thread owns the schedule and the
// output. The object lives across runs, so a virtual port keeps the connections others made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/spsc_queue.h"
#include "core/sync/midi_clock_schedule.h"
#include "core/sync/midi_port.h"

namespace korvane {

// The UI thread's half: turns what the metronome reports into clock commands, numbering its
// ticks from 1 in each run as MidiClockSchedule counts them.
class MidiClockFeed {
 public:
  MidiClockCommand run_started();
  MidiClockCommand run_stopped();
  // Nothing for a cancel: the tick that replaces the cancelled one comes as a next tick.
  std::optional<MidiClockCommand> next_tick(std::optional<double> tick_time, double period_secs);
  void ticked() { ++ticks_; }
  MidiClockCommand resynced(double tick_time);

 private:
  std::uint64_t ticks_ = 0;  // ticks of this run so far
};

class MidiClock {
 public:
  // Commands are looked at every COMMAND_POLL_SECS at the latest, so a STOP's Stop goes out
  // within that; while idle the thread only polls.
  static constexpr double COMMAND_POLL_SECS = 0.005;
  static constexpr double IDLE_POLL_SECS = 0.02;
  static constexpr std::size_t QUEUE_CAPACITY = 256;

  explicit MidiClock(std::unique_ptr<MidiOutput> out);
  ~MidiClock();  // a running clock sends its Stop before the thread ends
  MidiClock(const MidiClock&) = delete;
  MidiClock& operator=(const MidiClock&) = delete;

  // UI thread.
  void run_started();
  void run_stopped();
  // The metronome's next tick (TempoOutput::schedule_beat); nothing = cancelled, which changes
  // nothing here: the tick that replaces it comes as another next tick.
  void next_tick(std::optional<double> tick_time, double period_secs);
  // Every tick as it fires (TempoOutput::beat_ticked); numbers the ticks.
  void ticked();
  // RESYNC made the tick just reported the bar's first beat (TempoOutput::bar_resynced).
  void resynced(double tick_time);

  // The output's state (MidiOutput::lost, ready_for_run), read beside the clock thread's sends.
  std::string output_lost() const { return out_->lost(); }
  bool ready_for_run() const { return out_->ready_for_run(); }

  // Commands lost to a full queue (none unless the clock thread is stalled for long).
  std::uint64_t dropped() const { return queue_.dropped(); }

 private:
  void loop();

  std::unique_ptr<MidiOutput> out_;  // clock thread only, once started
  SpscQueue<MidiClockCommand> queue_{QUEUE_CAPACITY};
  std::atomic<bool> quit_{false};
  MidiClockFeed feed_;  // UI thread
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace korvane
