/*
 * Compares the settings a run was made from with the saved ones, field by field, and sets one flag
 * for each part that has to be renewed. The flags are worked out independently, so one Save can
 * set several or none.
 */
#include "core/config/run_changes.h"

namespace korvane {
namespace {

bool same_value(const Number& a, const Number& b) {
  return a.as_double() == b.as_double();
}

// Two absent numbers are equal and an absent one differs from a present one; the dereferences are
// reached only when both hold a value.
bool same_value(const std::optional<Number>& a, const std::optional<Number>& b) {
  return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}

}  // namespace

RunChanges run_changes(const Config& run, const Config& now) {
  RunChanges c;
  c.engine = !same_value(run.audio_device_index, now.audio_device_index) ||
             run.audio_device_name != now.audio_device_name ||
             run.audio_loopback != now.audio_loopback ||
             !same_value(run.buffer_size, now.buffer_size) ||
             !same_value(run.smoothing, now.smoothing) || !same_value(run.min_bpm, now.min_bpm) ||
             !same_value(run.max_bpm, now.max_bpm) || !same_value(run.prior_bpm, now.prior_bpm) ||
             !same_value(run.mul2_gate, now.mul2_gate) || !same_value(run.div2_gate, now.div2_gate) ||
             precise_beat_clock(run) != precise_beat_clock(now);
  c.auto_lock = !same_value(run.auto_lock_confidence, now.auto_lock_confidence);
  c.sender = !(run.targets == now.targets);
  // An absent setting counts as off here, and as an empty port below, so going from absent to an
  // explicit false renews nothing.
  c.link = run.link_enabled.value_or(false) != now.link_enabled.value_or(false);
  c.midi_clock = run.midi_clock_port.value_or("") != now.midi_clock_port.value_or("");
  return c;
}

}  // namespace korvane
