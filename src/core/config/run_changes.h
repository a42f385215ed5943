// What a Save while running has to renew: each part of a run reads its settings only when it is
// made, so a changed setting reaches the run only through a new part. Everything else (the
// engine's 12 s window, the tempo control, the metronome) runs on untouched.
#pragma once

#include "core/config/config.h"

namespace korvane {

struct RunChanges {
  // audio input, buffer size, smoothing, the active preset's values or the beat clock (the
  // analysis runs one or the other)
  bool engine = false;
  bool auto_lock = false;   // the auto-lock threshold, which the running adapters take over
  bool sender = false;      // the targets
  bool link = false;        // link_enabled
  bool midi_clock = false;  // midi_clock_port
};

// `run` is the record the running parts were made from, `now` the saved one. Numbers compare by
// value, whatever their kind (120 and 120.0 are the same tempo).
RunChanges run_changes(const Config& run, const Config& now);

}  // namespace korvane
