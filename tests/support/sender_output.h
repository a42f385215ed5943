// The window's adapter for tests that run a metronome on simulated time into a real OSC sender:
// the metronome's outputs go to the sender, and nothing is drawn.
#pragma once

#include <optional>
#include <vector>

#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/beat/ui_timer.h"
#include "core/osc/osc_sender.h"

namespace korvane::test {

struct SenderOutput : TempoOutput {
  explicit SenderOutput(OscSender& s) : sender(s) {}
  bool has_sender() const override { return true; }
  void send_bpm(double bpm) override { sender.send_bpm(bpm); }
  void send_beat() override { sender.send_beat(); }
  void send_resync() override { sender.send_resync(); }
  void schedule_beat(std::optional<double> beat_time, double period_secs,
                     UiTimers& timers) override {
    sender.schedule_beat(beat_time, period_secs, timers);
  }
  OscSender& sender;
};

struct NoMetronomeView : MetronomeView {
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

}  // namespace korvane::test
