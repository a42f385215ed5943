/*
 * Turns detected tempos and button presses into one shown, timed and sent tempo. A detected value
 * enters at _on_bpm_update, which settles passed deadlines, drops the value while a hold is on,
 * scales it and hands it to _apply_bpm; that sets text and periods and ends in _maybe_send_bpm. A
 * tap reaches the same end without the gate. The ×2, ÷2 and LOCK buttons change only state and
 * looks, so their effect on the tempo waits for the next detected value. _blink_tick re-arms
 * itself once called and only repaints.
 */
#include "core/beat/tempo_control.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvane {

TempoControl::TempoControl(UiTimers& timers, TempoOutput& out, TempoView& view, TempoInputs in)
    : timers_(timers), out_(out), view_(view), in_(std::move(in)) {}

TempoControl::~TempoControl() {
  if (blink_id_) timers_.cancel(*blink_id_);
}

std::string TempoControl::bpm_text(double bpm) {
  // glibc's %.1f rounds the exact binary value, ties to even, which is the rule for every
  // displayed decimal.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", bpm);
  return buf;
}

int TempoControl::period_ms_for(double bpm) {
  // A zero tempo gives infinity here, and NaN stays NaN; the negated comparison below catches
  // both, since every comparison with NaN is false.
  const double ms = 60000.0 / bpm;
  // Converting a value outside int's range is undefined; such a "tempo" has no usable period.
  if (!(std::abs(ms) < static_cast<double>(std::numeric_limits<int>::max()))) return 0;
  return static_cast<int>(ms);
}

double TempoControl::period_secs_for(double bpm) {
  const double secs = 60.0 / bpm;
  return std::isfinite(secs) && secs > 0.0 ? secs : 0.0;
}

void TempoControl::show_text(const std::string& text) {
  _shown_text = text;
  view_.show_bpm_text(text);
}

void TempoControl::show_multipliers(const ButtonColours& colours) {
  _multiplier_colours = colours;
  view_.show_multiplier_buttons(colours);
}

void TempoControl::show_lock(const LockLook& look) {
  _lock_look = look;
  view_.show_lock_button(look);
}

void TempoControl::_on_bpm_update(double bpm, double exact) {
  const double now = in_.clock();
  const OverrideSettings s = in_.settings();

  // Both expiries run before the gate's returns, so a multiplier can lapse while a lock or tap
  // hold still drops values, and the value that finds a passed deadline already gets the new
  // state.
  if (s.multiplier_override_secs > 0 && _bpm_factor != 1.0 && now >= _multiplier_lock_until) {
    _bpm_factor = 1.0;
    _update_factor_label();
  }
  if (_bpm_locked && _lock_until > 0 && now >= _lock_until) {
    _bpm_locked = false;
    _lock_until = 0.0;
    show_lock(LOCK_LOOK_FREE);
  }
  if (now < _tap_lock_until || _bpm_locked) return;
  if (in_.auto_locked()) {
    const int percent = static_cast<int>(in_.acf_conf() * 100.0);
    view_.set_status("Auto-locked \u2014 confidence: " + std::to_string(percent) + "%");
    return;
  }
  // Other code writes this line too, so only an auto-lock message is replaced; the prefix test is
  // needed because the percentage varies.
  if (view_.status_text().starts_with(STATUS_AUTO_LOCKED_PREFIX)) {
    view_.set_status(std::string(STATUS_LISTENING));
  }
  // 0 has to stay 0, as it means "no exact tempo". With 128 and factor 0.5 the display shows
  // "64.0" and the periods are 937 ms and 0.9375 s.
  _apply_bpm(bpm * _bpm_factor, exact > 0.0 ? exact * _bpm_factor : 0.0);
}

void TempoControl::_apply_bpm(double bpm, double exact) {
  show_text(bpm_text(bpm));
  _metro_period_ms = period_ms_for(bpm);
  _metro_period_secs = period_secs_for(exact > 0.0 ? exact : bpm);
  out_.tempo_shown(bpm);
  _maybe_send_bpm(bpm);
}

void TempoControl::_bpm_div2() {
  // Halving and doubling between 0.25 and 4 is exact in binary, so the tests against 1.0 elsewhere
  // are reliable. A press at the limit keeps the factor but still restarts the expiry.
  _bpm_factor = std::max(MIN_FACTOR, _bpm_factor / 2.0);
  _arm_multiplier_expiry();
  _update_factor_label();
}

void TempoControl::_bpm_mul2() {
  _bpm_factor = std::min(MAX_FACTOR, _bpm_factor * 2.0);
  _arm_multiplier_expiry();
  _update_factor_label();
}

void TempoControl::_arm_multiplier_expiry() {
  const double secs = in_.settings().multiplier_override_secs;
  _multiplier_lock_until = secs > 0 ? in_.clock() + secs : 0.0;
}

void TempoControl::_update_factor_label() {
  show_multipliers(_bpm_factor != 1.0 ? MULTIPLIER_ACTIVE : MULTIPLIER_IDLE);
}

void TempoControl::_tap() {
  const double now = in_.clock();
  if (!_tap_times.empty() && now - _tap_times.back() > TAP_RESET_SECS) _tap_times.clear();
  _tap_times.push_back(now);
  if (_tap_times.size() > static_cast<std::size_t>(MAX_TAPS)) {
    // Keeps the newest taps, so the mean covers at most seven gaps and follows a changing hand.
    _tap_times.erase(_tap_times.begin(), _tap_times.end() - MAX_TAPS);
  }
  if (_tap_times.size() < 2) {
    view_.set_status_transient(std::string(STATUS_TAP_MORE));
    return;
  }

  double sum = 0.0;
  // Taps at 0, 0.5 and 1.0 s sum to 1.0 over two gaps: mean 0.5 s, 120 BPM.
  for (std::size_t i = 1; i < _tap_times.size(); ++i) sum += _tap_times[i] - _tap_times[i - 1];
  const double mean = sum / static_cast<double>(_tap_times.size() - 1);
  // Two taps at the same instant give an infinite tempo, which the limit turns into the maximum.
  const double tap_bpm = std::clamp(60.0 / mean, TAP_MIN_BPM, TAP_MAX_BPM);

  const double hold = in_.settings().tap_override_secs;
  // Counted from the latest tap, so each further tap extends the hold. A lone first tap returned
  // above and holds nothing.
  _tap_lock_until = hold > 0 ? now + hold : std::numeric_limits<double>::infinity();

  // The tap limits apply before the factor, so 200 BPM at ×2 goes out as 400.
  const double product = tap_bpm * _bpm_factor;
  show_text(bpm_text(product));
  _metro_period_ms = period_ms_for(product);
  _metro_period_secs = period_secs_for(product);
  out_.tempo_shown(product);
  _maybe_send_bpm(product);
}

void TempoControl::_toggle_lock() {
  _bpm_locked = !_bpm_locked;
  if (_bpm_locked) {
    const double secs = in_.settings().lock_override_secs;
    _lock_until = secs > 0 ? in_.clock() + secs : 0.0;
    show_lock(LOCK_LOOK_LOCKED);
  } else {
    _lock_until = 0.0;
    show_lock(LOCK_LOOK_FREE);
  }
}

void TempoControl::_maybe_send_bpm(double bpm) {
  // Before the first START there is nowhere to send, and the bookkeeping must still make the
  // first value of that run go out.
  if (!out_.has_sender()) return;
  const double now = in_.clock();
  // Measured against the value last sent, not last offered, so a slow drift adds up until it
  // reaches the threshold: after 128.00, 128.04 waits and 128.06 goes.
  const bool changed = std::abs(bpm - _last_sent_bpm) >= BPM_CHANGE_MIN;
  const bool due = now - _last_bpm_send_time >= _BPM_KEEPALIVE;
  if (!changed && !due) return;
  out_.send_bpm(bpm);
  if (tempo_log_.offer(bpm, now)) log::event("tempo sent: ", log::fixed(bpm, 1), " BPM");
  _last_sent_bpm = bpm;
  _last_bpm_send_time = now;
}

void TempoControl::resend_bpm() {
  if (!out_.has_sender() || _last_sent_bpm < 0.0) return;
  out_.send_bpm(_last_sent_bpm);
  // Restarts the keepalive interval, as this send counts as one.
  _last_bpm_send_time = in_.clock();
}

void TempoControl::_blink_tick() {
  _blink_phase = !_blink_phase;
  const double now = in_.clock();
  const OverrideSettings s = in_.settings();
  const ButtonColours blink = _blink_phase ? MULTIPLIER_ACTIVE : MULTIPLIER_IDLE;

  if (_bpm_factor != 1.0) {
    const double left = _multiplier_lock_until - now;
    const bool warning = s.multiplier_override_secs > 0 && left > 0 && left < _BLINK_WARN_SECS;
    show_multipliers(warning ? blink : MULTIPLIER_ACTIVE);
  }
  if (_bpm_locked) {
    const double left = _lock_until - now;
    // Outside the window the button keeps whatever it shows, even the off phase of a deadline
    // that passed before a value arrived to apply it.
    if (s.lock_override_secs > 0 && left > 0 && left < _BLINK_WARN_SECS) {
      show_lock(LockLook{LOCK_TEXT_LOCKED, blink});
    }
  }
  // Replaces the id of the step now running. A second outside call would start a parallel chain,
  // and the destructor could cancel only the id stored last.
  blink_id_ = timers_.start(BLINK_PERIOD_MS, [this] { _blink_tick(); });
}

void TempoControl::_update_auto_lock_btn() {
  if (_bpm_locked) return;
  const bool auto_locked = in_.auto_locked();
  // Testing the text limits repaints to real transitions instead of one per poll.
  if (auto_locked && _lock_look.text != LOCK_TEXT_AUTO) {
    show_lock(LOCK_LOOK_AUTO);
  } else if (!auto_locked && _lock_look.text == LOCK_TEXT_AUTO) {
    show_lock(LOCK_LOOK_FREE);
  }
}

void TempoControl::reset_for_stop() {
  _metro_period_ms = 0;
  _metro_period_secs = 0.0;
  _tap_times.clear();
  _tap_lock_until = 0.0;
  _bpm_locked = false;
  // Any real tempo differs from -1 by more than the threshold, so the next run's first value is
  // sent without waiting for the keepalive.
  _last_sent_bpm = -1.0;
  _last_bpm_send_time = 0.0;
  tempo_log_.reset();
  _lock_until = 0.0;
  show_lock(LOCK_LOOK_FREE);
  show_text(std::string(BPM_TEXT_IDLE));
}

}  // namespace korvane
