// Metronome: the program's beat clock, phase-locked to the music. Each predicted beat time first
// starts it on the predicted beat and then nudges the next tick towards the prediction; each
// tick advances the four-beat bar, flashes the beat wheel and sends a beat message, and the next
// tick is scheduled from the ideal tick time, so timer lateness never accumulates. RESYNC makes
// the present moment the bar's first beat. Each next tick it sets, and each cancel, goes to the
// output as well (TempoOutput::schedule_beat), so that sends meant before the beat can be timed
// from the one beat clock.
//
// It also computes what the beat wheel and the bar indicator draw, as plain items the view
// paints as given (and tests can check). No Qt; everything runs on the UI thread. The period is
// the tempo control's _metro_period_ms, read through MetronomeInputs at each use.
//
// The precise beat clock (MetronomeInputs::precise) runs on the tempo control's exact period in
// seconds plus a small learnt drift dT, ticks at the exact tick times (UiTimers::start_at), and
// takes every plausible prediction as a correction of both the next tick and dT; the standard
// clock's code path is left as it was.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beat/tempo_control.h"
#include "core/beat/ui_timer.h"
#include "core/clock.h"

namespace korvane {

// One item of the beat wheel canvas, in canvas pixels.
struct WheelItem {
  enum class Kind { kCircle, kPieSlice };
  Kind kind = Kind::kCircle;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounding box of the circle the item belongs to
  // Pie slice only, in degrees, counter-clockwise positive from 3 o'clock (the convention of
  // QPainter::drawPie, times 16): start 90 is 12 o'clock, a negative extent sweeps clockwise.
  double start_deg = 0, extent_deg = 0;
  std::string_view fill;  // no outline on any item
};

// One segment of the bar indicator: a filled rectangle without outline.
struct BarSegment {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const BarSegment&) const = default;
};

// The bar indicator's colours for the current beat.
struct BarColours {
  std::string label_text;  // the beat number, "1" to "4"
  std::string_view label_colour;
  std::vector<std::string_view> segment_fills;  // one per laid-out segment, left to right
};

// What the metronome shows. Each call replaces what the previous one of its kind drew.
class MetronomeView {
 public:
  virtual ~MetronomeView() = default;
  // Draw these items, in order, on the cleared 64 × 64 beat canvas.
  virtual void draw_beat_wheel(const std::vector<WheelItem>& items) = 0;
  // Replace the bar canvas's items by these segments (their fills follow in colour_bar).
  virtual void lay_out_bar(const std::vector<BarSegment>& segments) = 0;
  virtual void colour_bar(const BarColours& colours) = 0;
};

struct MetronomeInputs {
  Clock clock;
  std::function<bool()> running;
  std::function<int()> period_ms;  // the tempo control's _metro_period_ms; <= 0 = no tempo
  // The precise beat clock; empty = the standard one.
  std::function<bool()> precise{};
  // The precise clock's exact period (the tempo control's metro_period_secs); <= 0 = no tempo.
  std::function<double()> period_secs{};
};

class Metronome {
 public:
  static constexpr double START_MIN_LEAD_SECS = 0.02;  // a nearer predicted beat is skipped
  static constexpr int START_MIN_DELAY_MS = 20;
  static constexpr int TICK_MIN_DELAY_MS = 1;  // overdue ticks catch up about 1 ms apart
  static constexpr double CORRECT_DEAD_BAND_SECS = 0.03;
  static constexpr double CORRECT_MAX_PERIODS = 0.45;  // larger errors are taken as noise
  static constexpr double CORRECT_GAIN = 0.7;          // share of the error removed per correction
  static constexpr double CORRECT_MIN_LEAD_SECS = 0.01;
  static constexpr double BEAT_FLASH_SECS = 0.08;
  static constexpr int BEATS_PER_BAR = 4;
  // The precise clock.
  static constexpr double DRIFT_GAIN = 0.02;              // share of each error learnt into dT
  static constexpr double DRIFT_MAX_PERIODS = 0.02;       // |dT| at most this share of the period
  static constexpr double DRIFT_RESET_CHANGE = 0.02;      // a larger tempo move forgets dT
  static constexpr double PRECISE_FINE_GAIN = 0.25;       // for errors within the dead band above
  static constexpr double PRECISE_CATCH_UP_SECS = 0.001;  // overdue ticks catch up this far apart
  // This many predictions in a row at least CORRECT_MAX_PERIODS off move the next tick onto them.
  static constexpr int OFF_BEAT_RUN = 3;

  // Beat canvas geometry.
  static constexpr double WHEEL_CENTRE = 32.0;
  static constexpr double WHEEL_RADIUS = 28.0;
  static constexpr double HUB_RADIUS = 5.0;
  static constexpr double DOT_RADIUS_FLASH = 28.0;
  static constexpr double DOT_RADIUS_RUNNING = 22.0;
  static constexpr double DOT_RADIUS_IDLE = 20.0;
  static constexpr double SLICE_MIN_DEG = 0.5;  // a thinner slice is not drawn
  static constexpr double SLICE_MAX_DEG = 359.9;
  // Bar canvas geometry.
  static constexpr int BAR_MIN_WIDTH = 8;
  static constexpr int BAR_GAP = 3;
  static constexpr int BAR_INSET_Y = 2;

  // `timers`, `out` and `view` must outlive this object.
  Metronome(UiTimers& timers, TempoOutput& out, MetronomeView& view, MetronomeInputs in);
  ~Metronome();  // cancels the pending tick, so the timer service never calls a dead object
  Metronome(const Metronome&) = delete;
  Metronome& operator=(const Metronome&) = delete;

  // Starts or corrects the metronome from a predicted beat time (poll loop, "beat_phase").
  void _phase_correct(double beat_abs);
  void _metro_tick();
  void _resync();
  void _flash_beat();
  // Redraws the beat wheel (poll loop every 20 ms, STOP, mode switch).
  void _update_beat_wheel();
  // Switches between the wheel look and dot mode (left click on the beat canvas).
  void _toggle_beat_widget();
  // Lays out the four bar segments for a bar canvas of w × h pixels; run on every resize.
  void _draw_bar_segments(int w, int h);
  void _update_bar();

  // STOP's first step: cancels the pending tick, which makes the metronome idle.
  void cancel_tick();
  // STOP's redraws, after the window has cleared its running flag: the idle beat wheel, then the
  // idle bar (_bar_beat = -1).
  void reset_for_stop();

  // The beat wheel's items for a state; _update_beat_wheel draws them for the current one, into
  // a list kept between passes of the poll loop.
  static std::vector<WheelItem> beat_wheel_items(bool wheel_mode, bool running, bool flashing,
                                                 double period_secs, double next_tick_time,
                                                 double now);
  static void fill_beat_wheel_items(std::vector<WheelItem>& items, bool wheel_mode, bool running,
                                    bool flashing, double period_secs, double next_tick_time,
                                    double now);
  // The four segments for a w × h canvas (w >= BAR_MIN_WIDTH).
  static std::vector<BarSegment> bar_segments(int w, int h);

  // What the metronome holds, for the controller, the views and the tests.
  bool ticking() const { return _metro_id.has_value(); }     // a tick is pending
  double next_tick_time() const { return _next_tick_time; }  // ideal; STOP keeps it
  int bar_beat() const { return _bar_beat; }                 // -1 = idle, else 0..3
  const std::vector<BarSegment>& bar_rects() const { return _bar_rects; }
  double beat_flash_until() const { return _beat_flash_until; }
  bool beat_wheel_mode() const { return _beat_wheel_mode; }
  bool precise() const { return in_.precise && in_.precise(); }
  // The period the clock ticks at, in seconds: the standard clock's whole milliseconds, or the
  // precise clock's exact period plus dT. 0 = no tempo.
  double period_secs();
  double drift_secs() const { return _drift; }  // the precise clock's dT

 private:
  std::optional<UiTimers::Id> _metro_id;  // the one pending tick; empty while idle
  double _next_tick_time = 0.0;
  int _bar_beat = -1;
  std::vector<BarSegment> _bar_rects;
  double _beat_flash_until = 0.0;
  bool _beat_wheel_mode = true;

  void schedule_tick(int delay_ms);
  // The precise clock: the tick at _next_tick_time, exactly.
  void schedule_precise_tick();
  void precise_phase_correct(double beat_abs);
  void precise_tick();
  // A tick's bar step, flash, beat message and report to the outputs, at `period_secs`.
  void announce_tick(double period_secs);
  // The exact period plus dT, after dropping a dT learnt on a tempo that has moved too far.
  double precise_period();
  double _drift = 0.0;       // dT
  double _drift_base = 0.0;  // the exact period dT was learnt on
  int _off_beat_run = 0;     // predictions in a row too far off to correct by

  UiTimers& timers_;
  TempoOutput& out_;
  MetronomeView& view_;
  MetronomeInputs in_;
  std::vector<WheelItem> wheel_items_;  // the last drawn; its capacity serves every pass
};

// Floating modulo with the sign of the divisor: the result lies in [0, m) for m > 0, also for a
// negative x (rounding may give exactly m for a tiny negative x).
double floor_mod(double x, double m);
// Seconds to whole milliseconds, truncated toward zero and kept inside int's range.
int whole_ms(double secs);

}  // namespace korvane
