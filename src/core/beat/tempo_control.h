// TempoControl: the operator's layer between the detected tempo and the tempo that is shown,
// ticked and sent. Every detected BPM value passes the BPM gate (×2/÷2 multiplier with expiry,
// tap hold, manual LOCK with expiry, auto-lock while confidence is low); a value that passes is
// shown, sets the metronome period and goes to the send rule, which resends an unchanged value
// only as a 10 s keepalive. It also runs TAP, LOCK, ×2 and ÷2 and the blink loop that warns
// before a multiplier or lock expires.
//
// No Qt: the window (or the offline tool) hands in a clock, a timer service, the output sink and
// a view, and reads the state through its accessors. Everything runs on the UI thread; the only
// values another thread writes (auto-lock flag, confidence) are read through TempoInputs at the
// moment of use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beat/ui_timer.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/palette.h"

namespace korvane {

// Where BPM, beat and resync messages go. The window adapts its OscSender, which does not exist
// before the first START (has_sender() false), and keeps it across STOP; the offline tool writes
// JSON lines.
class TempoOutput {
 public:
  virtual ~TempoOutput() = default;
  virtual bool has_sender() const = 0;
  virtual void send_bpm(double bpm) = 0;  // already multiplied
  virtual void send_beat() = 0;
  virtual void send_resync() = 0;
  // The metronome's next tick on the one clock, each time it is set (start, correction, after
  // every tick, with the beat period then), and nothing when its pending tick is cancelled. An
  // output whose receivers want the beat before or after the tick sets those sends on `timers`
  // from here; the default sends every beat at its tick.
  virtual void schedule_beat(std::optional<double> beat_time, double period_secs,
                             UiTimers& timers) {
    (void)beat_time;
    (void)period_secs;
    (void)timers;
  }
  // Every tick as it fires, sender or not, for outputs that follow the beat clock themselves: its
  // ideal time on the one clock, the bar beat it made (0..3) and the period it ran at.
  virtual void beat_ticked(double tick_time, int bar_beat, double period_secs) {
    (void)tick_time;
    (void)bar_beat;
    (void)period_secs;
  }
  // RESYNC made the tick at `tick_time` (reported through beat_ticked just before) the bar's
  // first beat.
  virtual void bar_resynced(double tick_time) { (void)tick_time; }
  // Every tempo that is shown (through the BPM gate or by TAP, already multiplied), sender or
  // not, for outputs that carry the tempo itself rather than the send rule's messages.
  virtual void tempo_shown(double bpm) { (void)bpm; }
};

struct ButtonColours {
  std::string_view bg;
  std::string_view fg;
  bool operator==(const ButtonColours&) const = default;
};

struct LockLook {
  std::string_view text;
  ButtonColours colours;
  bool operator==(const LockLook&) const = default;
};

inline constexpr std::string_view LOCK_TEXT_FREE = "\U0001F513 LOCK";
inline constexpr std::string_view LOCK_TEXT_LOCKED = "\U0001F512 LOCK";
inline constexpr std::string_view LOCK_TEXT_AUTO = "\U0001F512 AUTO";
inline constexpr LockLook LOCK_LOOK_FREE{LOCK_TEXT_FREE, {palette::ACCENT2, palette::FG}};
inline constexpr LockLook LOCK_LOOK_LOCKED{LOCK_TEXT_LOCKED, {palette::ACCENT, palette::WHITE}};
inline constexpr LockLook LOCK_LOOK_AUTO{LOCK_TEXT_AUTO, {palette::ACCENT2, palette::ACCENT}};
// The multiplier buttons while a factor other than 1 is active, and while it is 1.
inline constexpr ButtonColours MULTIPLIER_ACTIVE{palette::ACCENT, palette::WHITE};
inline constexpr ButtonColours MULTIPLIER_IDLE{palette::ACCENT2, palette::FG};

inline constexpr std::string_view STATUS_LISTENING = "Listening\u2026";
inline constexpr std::string_view STATUS_AUTO_LOCKED_PREFIX = "Auto-locked";
inline constexpr std::string_view STATUS_TAP_MORE = "TAP \u2014 keep tapping\u2026";
inline constexpr std::string_view BPM_TEXT_IDLE = "--.-";

// What the tempo control shows. Texts are UTF-8.
class TempoView {
 public:
  virtual ~TempoView() = default;
  virtual void show_bpm_text(const std::string& text) = 0;
  virtual void show_lock_button(const LockLook& look) = 0;
  // Both multiplier buttons always look alike; their texts never change.
  virtual void show_multiplier_buttons(const ButtonColours& colours) = 0;
  // The status line, which others write too (START, STOP, presets): read, write, and a transient
  // message that reverts to the base text after 3000 ms (the window's _set_status_transient).
  virtual std::string status_text() const = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_status_transient(const std::string& text) = 0;
};

// The three override settings in seconds; 0 or less turns the expiry off (tap: hold until STOP).
struct OverrideSettings {
  double multiplier_override_secs = 0.0;
  double tap_override_secs = 4.0;
  double lock_override_secs = 0.0;
};

// What the tempo control reads from elsewhere, each at the moment it needs it.
struct TempoInputs {
  Clock clock;
  std::function<OverrideSettings()> settings;  // the live settings record
  std::function<bool()> auto_locked;           // written by the analysis thread
  std::function<double()> acf_conf;            // confidence 0..1, written by the analysis thread
};

class TempoControl {
 public:
  static constexpr double _BLINK_WARN_SECS = 3.0;
  static constexpr double _BPM_KEEPALIVE = 10.0;  // seconds between resends of an unchanged BPM
  static constexpr int BLINK_PERIOD_MS = 300;
  static constexpr int MAX_TAPS = 8;
  static constexpr double TAP_RESET_SECS = 2.5;  // a longer pause starts a new tap series
  static constexpr double TAP_MIN_BPM = 60.0;
  static constexpr double TAP_MAX_BPM = 200.0;
  static constexpr double MIN_FACTOR = 0.25;
  static constexpr double MAX_FACTOR = 4.0;
  static constexpr double BPM_CHANGE_MIN = 0.05;  // smaller changes wait for the keepalive

  // `timers`, `out` and `view` must outlive this object.
  TempoControl(UiTimers& timers, TempoOutput& out, TempoView& view, TempoInputs in);
  ~TempoControl();  // cancels the pending blink step, so the timer service never calls a dead
                    // object
  TempoControl(const TempoControl&) = delete;
  TempoControl& operator=(const TempoControl&) = delete;

  // The BPM gate for one detected value (poll loop, "bpm" events in queue order). Expiries are
  // found only here. `exact` is the unrounded tempo behind `bpm` where the analysis gave one
  // (> 0); it sets only the exact period.
  void _on_bpm_update(double bpm, double exact = 0.0);
  // Shows a value that is already multiplied, sets the metronome period and offers it to the
  // send rule; `exact` (already multiplied, > 0 when given) makes the exact period.
  void _apply_bpm(double bpm, double exact = 0.0);
  void _bpm_div2();  // "÷2"
  void _bpm_mul2();  // "×2"
  void _arm_multiplier_expiry();
  void _update_factor_label();
  void _tap();          // "TAP"; works in every state
  void _toggle_lock();  // LOCK
  void _maybe_send_bpm(double bpm);
  // One step of the blink loop; the window calls it once at start-up, then it re-arms itself every
  // BLINK_PERIOD_MS for the life of this object.
  void _blink_tick();
  // Shows auto-lock on the LOCK button unless the manual lock holds (poll loop, every 20 ms).
  void _update_auto_lock_btn();

  // STOP's share (call it where STOP resets the tap hold and the locks, after the metronome's
  // pending tick is cancelled): the metronome period becomes 0 (STOP's second step; nothing on
  // the UI thread reads it in between), the taps, tap hold, manual lock and send bookkeeping are
  // cleared, the LOCK button takes the free look and the BPM display shows "--.-". The window
  // itself clears the auto-lock flag (monitor data) and keeps the multiplier as it is.
  void reset_for_stop();
  // A new sender in the middle of a run: the tempo last sent goes out again at once, so its
  // targets need not wait for the next change or keepalive. Nothing before the run's first send.
  void resend_bpm();

  // The BPM display's text for a value: one decimal (128 -> "128.0").
  static std::string bpm_text(double bpm);
  // 60000 / bpm in whole milliseconds, truncated toward zero (128 BPM -> 468); 0 for a value
  // that has no finite period in range.
  static int period_ms_for(double bpm);
  // 60 / bpm in seconds, unrounded; 0 for a value that has no finite positive period.
  static double period_secs_for(double bpm);

  // What the operations left, for the controller, the views and the tests.
  double bpm_factor() const { return _bpm_factor; }                        // 0.25, 0.5, 1, 2 or 4
  double multiplier_lock_until() const { return _multiplier_lock_until; }  // 0 = no deadline
  const std::vector<double>& tap_times() const { return _tap_times; }      // oldest first
  double tap_lock_until() const { return _tap_lock_until; }  // may be +infinity (until STOP)
  bool bpm_locked() const { return _bpm_locked; }
  double lock_until() const { return _lock_until; }        // 0 = no deadline
  double last_sent_bpm() const { return _last_sent_bpm; }  // -1: nothing sent yet
  double last_bpm_send_time() const { return _last_bpm_send_time; }
  int metro_period_ms() const { return _metro_period_ms; }  // 0 = no tempo yet
  // The shown tempo's period in seconds, unrounded: from the analysis's exact tempo where it gave
  // one, else from the shown value (a tap's unrounded mean). 0 = no tempo yet. The precise beat
  // clock reads it.
  double metro_period_secs() const { return _metro_period_secs; }
  const LockLook& lock_look() const { return _lock_look; }
  const std::string& shown_text() const { return _shown_text; }
  const ButtonColours& multiplier_colours() const { return _multiplier_colours; }

 private:
  void show_text(const std::string& text);
  void show_multipliers(const ButtonColours& colours);

  double _bpm_factor = 1.0;
  double _multiplier_lock_until = 0.0;
  std::vector<double> _tap_times;  // at most MAX_TAPS
  double _tap_lock_until = 0.0;
  bool _bpm_locked = false;
  double _lock_until = 0.0;
  double _last_sent_bpm = -1.0;
  double _last_bpm_send_time = 0.0;
  // The log's tempo lines: one a second at most.
  log::ChangeThrottle tempo_log_{1.0, BPM_CHANGE_MIN};
  bool _blink_phase = false;
  int _metro_period_ms = 0;         // read by the metronome
  double _metro_period_secs = 0.0;  // read by the precise metronome
  // The LOCK button's look as last given, which _update_auto_lock_btn tests by its text.
  LockLook _lock_look = LOCK_LOOK_FREE;
  std::string _shown_text{BPM_TEXT_IDLE};
  ButtonColours _multiplier_colours = MULTIPLIER_IDLE;

  void show_lock(const LockLook& look);

  UiTimers& timers_;
  TempoOutput& out_;
  TempoView& view_;
  TempoInputs in_;
  std::optional<UiTimers::Id> blink_id_;
};

}  // namespace korvane
