/*
 * Runs a chain of one-shot timers in which each tick announces a beat and schedules its successor,
 * and turns the resulting state into drawing items. Predictions enter through _phase_correct,
 * which starts an idle chain or moves its pending tick; timers enter through _metro_tick. Both
 * hand over to the precise variants when precise() holds, and the two clocks share
 * _next_tick_time, _bar_beat and _metro_id. An engaged _metro_id is what marks the clock as
 * ticking, so code that moves a pending tick calls cancel_tick before it schedules again, or two
 * chains would run.
 */
#include "core/beat/metronome.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r != 0.0) {
    // fmod takes the sign of x, so a remainder on the wrong side of zero is shifted by one m: for
    // x = -0.1 and m = 0.5 it gives -0.1, which becomes 0.4.
    if ((r < 0) != (m < 0)) r += m;
  } else {
    r = std::copysign(0.0, m);
  }
  return r;
}

int whole_ms(double secs) {
  const double ms = secs * 1000.0;
  constexpr double LIMIT = static_cast<double>(std::numeric_limits<int>::max());
  // clamp would let a NaN through, and converting NaN to int is undefined.
  if (std::isnan(ms)) return 0;
  return static_cast<int>(std::clamp(ms, -LIMIT, LIMIT));
}

Metronome::Metronome(UiTimers& timers, TempoOutput& out, MetronomeView& view, MetronomeInputs in)
    : timers_(timers), out_(out), view_(view), in_(std::move(in)) {}

Metronome::~Metronome() {
  cancel_tick();
}

void Metronome::schedule_tick(int delay_ms) {
  _metro_id = timers_.start(delay_ms, [this] { _metro_tick(); });
  if (out_.has_sender()) out_.schedule_beat(_next_tick_time, in_.period_ms() / 1000.0, timers_);
}

void Metronome::schedule_precise_tick() {
  // Only the timer is pushed to at least 1 ms from now; _next_tick_time keeps the ideal time, so
  // an overdue tick does not shift the beats after it.
  const double due = std::max(_next_tick_time, in_.clock() + PRECISE_CATCH_UP_SECS);
  _metro_id = timers_.start_at(due, [this] { _metro_tick(); });
  if (out_.has_sender()) out_.schedule_beat(_next_tick_time, precise_period(), timers_);
}

double Metronome::precise_period() {
  const double base = in_.period_secs ? in_.period_secs() : 0.0;
  if (!(base > 0.0) || !std::isfinite(base)) return 0.0;
  // _drift_base starts at 0, so the first valid period always lands here. Learnt on 0.5 s, dT
  // survives a move to 0.505 s but is dropped at 0.52 s, which is beyond the 2 % (0.01 s) allowed.
  if (std::abs(base - _drift_base) > DRIFT_RESET_CHANGE * _drift_base) {
    _drift = 0.0;
    _drift_base = base;
  }
  return base + _drift;
}

double Metronome::period_secs() {
  return precise() ? precise_period() : in_.period_ms() / 1000.0;
}

void Metronome::cancel_tick() {
  if (_metro_id) timers_.cancel(*_metro_id);
  // The output's beat is withdrawn only if a tick was pending, so calling this while idle does
  // nothing.
  if (_metro_id && out_.has_sender()) out_.schedule_beat(std::nullopt, 0.0, timers_);
  _metro_id.reset();
}

void Metronome::_phase_correct(double beat_abs) {
  if (precise()) {
    precise_phase_correct(beat_abs);
    return;
  }
  const int period_ms = in_.period_ms();
  if (!in_.running() || period_ms <= 0) return;
  // A broken prediction would make the start loop below endless.
  if (!std::isfinite(beat_abs)) return;
  const double T = period_ms / 1000.0;
  const double now = in_.clock();

  if (!_metro_id) {
    // A prediction may lie in the past, so it is stepped on by whole periods until it is at least
    // 20 ms ahead: with T = 0.5, a beat at 10.0 seen at 10.99 passes over 11.0 and starts at 11.5.
    double next = beat_abs;
    while (next - now < START_MIN_LEAD_SECS) next += T;
    _next_tick_time = next;
    schedule_tick(std::max(START_MIN_DELAY_MS, whole_ms(next - now)));
    return;
  }

  // Judge the prediction by its offset within the period; nearbyint rounds halves to even.
  double error = beat_abs - _next_tick_time;
  // Dropping whole periods lets a prediction for any later beat correct the next tick. With T =
  // 0.5, a tick due at 10.0 and a prediction of 11.04, the error 1.04 becomes 0.04; 70 % of that
  // moves the tick to 10.028.
  error -= std::nearbyint(error / T) * T;
  const double size = std::abs(error);
  if (!(size > CORRECT_DEAD_BAND_SECS && size < CORRECT_MAX_PERIODS * T)) return;

  cancel_tick();
  // The lower bound keeps a large backward correction from placing the tick in the past.
  const double corrected =
      std::max(now + CORRECT_MIN_LEAD_SECS, _next_tick_time + CORRECT_GAIN * error);
  _next_tick_time = corrected;
  schedule_tick(std::max(TICK_MIN_DELAY_MS, whole_ms(corrected - now)));
}

void Metronome::precise_phase_correct(double beat_abs) {
  const double T = precise_period();
  if (!in_.running() || !(T > 0.0)) return;
  if (!std::isfinite(beat_abs)) return;
  const double now = in_.clock();

  if (!_metro_id) {
    double next = beat_abs;
    while (next - now < START_MIN_LEAD_SECS) next += T;
    _next_tick_time = next;
    _off_beat_run = 0;
    schedule_precise_tick();
    return;
  }

  double error = beat_abs - _next_tick_time;
  error -= std::nearbyint(error / T) * T;
  const double size = std::abs(error);
  if (!(size < CORRECT_MAX_PERIODS * T)) {
    // One such prediction is noise; a run of them is a clock on the off-beat (the tempo halved
    // under it, say), which the corrections above would never move: it is put on the beat.
    if (++_off_beat_run < OFF_BEAT_RUN) return;
    _off_beat_run = 0;
    cancel_tick();
    // The whole error is applied here, unlike the partial gains below, so the tick lands on the
    // predicted beat unless that is less than 10 ms away.
    _next_tick_time = std::max(now + CORRECT_MIN_LEAD_SECS, _next_tick_time + error);
    schedule_precise_tick();
    return;
  }
  // A single plausible prediction breaks the run, so only consecutive far-off ones can trigger the
  // move above.
  _off_beat_run = 0;

  // dT learns the drift between the exact tempo and the music, bounded so that a run of bad
  // predictions cannot walk the clock off the tempo.
  const double base = in_.period_secs();
  const double limit = DRIFT_MAX_PERIODS * base;
  // With a base of 0.5 s, an error of 0.04 s adds 0.0008 s to dT, which can never exceed 0.01 s
  // either way.
  _drift = std::clamp(_drift + DRIFT_GAIN * error, -limit, limit);
  // Rebasing at each accepted correction lets dT outlast a slow tempo change, since only the move
  // since the last one counts towards the reset.
  _drift_base = base;
  // Errors within the dead band are still corrected, but gently: 0.02 s off moves the tick by
  // 0.005 s.
  const double gain = size > CORRECT_DEAD_BAND_SECS ? CORRECT_GAIN : PRECISE_FINE_GAIN;
  cancel_tick();
  _next_tick_time = std::max(now + CORRECT_MIN_LEAD_SECS, _next_tick_time + gain * error);
  schedule_precise_tick();
}

// Must run before the caller advances _next_tick_time, because beat_ticked reports it as the time
// of this beat. From idle, -1 steps to beat 0.
void Metronome::announce_tick(double period_secs) {
  _bar_beat = (_bar_beat + 1) % BEATS_PER_BAR;
  _update_bar();
  _flash_beat();
  if (out_.has_sender()) out_.send_beat();
  out_.beat_ticked(_next_tick_time, _bar_beat, period_secs);
}

void Metronome::precise_tick() {
  const double T = precise_period();
  if (!in_.running() || !(T > 0.0)) {
    // The timer has already fired, so its id is dropped without a cancel; the clock is then idle
    // and the next usable prediction starts it afresh.
    _metro_id.reset();
    return;
  }
  announce_tick(T);
  _next_tick_time += T;
  schedule_precise_tick();
}

void Metronome::_metro_tick() {
  if (precise()) {
    precise_tick();
    return;
  }
  const int period_ms = in_.period_ms();
  if (!in_.running() || period_ms <= 0) {
    _metro_id.reset();
    return;
  }
  announce_tick(period_ms / 1000.0);

  // From the ideal time, not from when this timer fired: lateness must not add up.
  _next_tick_time += period_ms / 1000.0;
  schedule_tick(std::max(TICK_MIN_DELAY_MS, whole_ms(_next_tick_time - in_.clock())));
}

void Metronome::_resync() {
  if (!in_.running() || !(period_secs() > 0.0)) return;
  cancel_tick();
  _bar_beat = -1;
  _update_bar();
  _bar_beat = BEATS_PER_BAR - 1;  // the tick below makes it 0
  // Kept in a local because _metro_tick moves _next_tick_time on to the following beat before
  // bar_resynced needs the time of this one.
  const double tick_time = in_.clock();
  _next_tick_time = tick_time;
  _metro_tick();
  out_.bar_resynced(tick_time);
  if (out_.has_sender()) out_.send_resync();
}

void Metronome::_flash_beat() {
  _beat_flash_until = in_.clock() + BEAT_FLASH_SECS;
}

std::vector<WheelItem> Metronome::beat_wheel_items(bool wheel_mode, bool running, bool flashing,
                                                   double period_secs, double next_tick_time,
                                                   double now) {
  std::vector<WheelItem> items;
  fill_beat_wheel_items(items, wheel_mode, running, flashing, period_secs, next_tick_time, now);
  return items;
}

void Metronome::fill_beat_wheel_items(std::vector<WheelItem>& items, bool wheel_mode, bool running,
                                      bool flashing, double period_secs, double next_tick_time,
                                      double now) {
  auto circle = [](double radius, std::string_view fill) {
    return WheelItem{WheelItem::Kind::kCircle,
                     WHEEL_CENTRE - radius,
                     WHEEL_CENTRE - radius,
                     WHEEL_CENTRE + radius,
                     WHEEL_CENTRE + radius,
                     0.0,
                     0.0,
                     fill};
  };

  items.clear();  // keeps the list's capacity
  if (!wheel_mode) {
    if (flashing && running) {
      items.push_back(circle(DOT_RADIUS_FLASH, palette::WHITE));
    } else if (running) {
      items.push_back(circle(DOT_RADIUS_RUNNING, palette::GREEN));
    } else {
      items.push_back(circle(DOT_RADIUS_IDLE, palette::ACCENT2));
    }
    return;
  }

  items.push_back(circle(WHEEL_RADIUS, palette::ACCENT2));
  if (period_secs > 0 && next_tick_time > 0 && running) {
    const double remaining = next_tick_time - now;
    // The fraction of the period already elapsed: with 0.125 s left of 0.5 s it is 0.75, a slice
    // of 270 degrees. An overdue tick wraps round, so 0.1 s late shows 0.2 and not a value above
    // 1.
    const double phase = 1.0 - floor_mod(remaining, period_secs) / period_secs;
    const double angle = std::clamp(phase * 360.0, 0.0, SLICE_MAX_DEG);
    if (angle > SLICE_MIN_DEG) {
      WheelItem slice = circle(WHEEL_RADIUS, flashing ? palette::WHITE : palette::GREEN);
      slice.kind = WheelItem::Kind::kPieSlice;
      slice.start_deg = 90.0;
      slice.extent_deg = -angle;
      items.push_back(slice);
    }
  }
  // Items are painted in order, so the hub comes last to cover the slice's centre.
  items.push_back(circle(HUB_RADIUS, palette::DARK_BG));
}

void Metronome::_update_beat_wheel() {
  // One reading of the clock serves both the flash test and the slice angle, so they describe the
  // same moment.
  const double now = in_.clock();
  fill_beat_wheel_items(wheel_items_, _beat_wheel_mode, in_.running(), now < _beat_flash_until,
                        period_secs(), _next_tick_time, now);
  view_.draw_beat_wheel(wheel_items_);
}

void Metronome::_toggle_beat_widget() {
  _beat_wheel_mode = !_beat_wheel_mode;
  _update_beat_wheel();
}

std::vector<BarSegment> Metronome::bar_segments(int w, int h) {
  // Rounded down, not toward zero: the narrowest canvas (8 px) gets width -1.
  const int gaps = (BEATS_PER_BAR - 1) * BAR_GAP;
  // Leftover pixels stay at the right edge: w = 200 gives (200 - 9) / 4 = 47.75, so 47 px segments
  // start at 0, 50, 100 and 150 and end at 197.
  const int width = static_cast<int>(std::floor((w - gaps) / static_cast<double>(BEATS_PER_BAR)));
  std::vector<BarSegment> segments;
  for (int i = 0; i < BEATS_PER_BAR; ++i) {
    const int x = i * (width + BAR_GAP);
    segments.push_back(BarSegment{x, BAR_INSET_Y, x + width, h - BAR_INSET_Y});
  }
  return segments;
}

void Metronome::_draw_bar_segments(int w, int h) {
  if (w < BAR_MIN_WIDTH) return;
  // Stored before _update_bar runs, which takes the number of fills from it.
  _bar_rects = bar_segments(w, h);
  view_.lay_out_bar(_bar_rects);
  _update_bar();
}

void Metronome::_update_bar() {
  BarColours c;
  c.segment_fills.assign(_bar_rects.size(), palette::ACCENT2);
  // Idle shows "1" dimmed; a beat shows its number in the colour of its lit segment.
  c.label_text = std::to_string(_bar_beat < 0 ? 1 : _bar_beat + 1);
  if (_bar_beat < 0) {
    c.label_colour = palette::FG_DIM;
  } else {
    c.label_colour = _bar_beat == 0 ? palette::ACCENT : palette::GREEN;
    // Before the first layout there are no segments, so a beat then changes only the label.
    if (static_cast<std::size_t>(_bar_beat) < c.segment_fills.size()) {
      c.segment_fills[static_cast<std::size_t>(_bar_beat)] = c.label_colour;
    }
  }
  view_.colour_bar(c);
}

void Metronome::reset_for_stop() {
  _update_beat_wheel();
  // Set before the redraw, since _update_bar reads it to choose the idle look. The pending tick is
  // not touched here; cancel_tick has to be called separately.
  _bar_beat = -1;
  _update_bar();
}

}  // namespace korvane
