// KORVANEApp: what a Save of the settings window renews while running. A STOP and START would
// refill the engine's 12 s window and leave every output without a beat meanwhile, so a change
// that the engine does not read leaves the engine, the tempo and the metronome running.
#include <algorithm>

#include "core/beat/tracker_state.h"
#include "core/config/run_changes.h"
#include "ui/korvane_app.h"

namespace korvane {

void KORVANEApp::_make_sender(bool mid_run) {
  SenderCallbacks callbacks = make_sender_callbacks(_ui_queue);
  // The old sender's reconnect thread may still report; from now on nobody listens.
  if (_sender_current) _sender_current->store(false);
  _sender_current = callbacks.current;
  if (!mid_run) _sender.reset();
  // Mid-run the poll loop and the metronome must not wait for a TCP target that does not answer.
  auto fresh = std::make_unique<OscSender>(
      _cfg.targets, std::move(callbacks.on_send), std::move(callbacks.on_tcp_status), _env.clock,
      net::Resolver{},
      mid_run ? OscSender::FirstConnect::kInBackground : OscSender::FirstConnect::kNow);
  if (mid_run && _sender) fresh->take_beats_from(*_sender);
  _sender = std::move(fresh);
  _sender_retries = std::any_of(_cfg.targets.begin(), _cfg.targets.end(), [](const json::Value& t) {
    return t.is_object() && t.as_object().get_string(OscTarget::PROTOCOL, "udp") == "tcp";
  });
}

void KORVANEApp::_apply_saved_settings() {
  if (!_running || !_run_cfg) {
    on_settings_changed();
    return;
  }
  // The preset bar retunes the running engine in place, so its values are the engine's own.
  Config ran = *_run_cfg;
  if (_engine) {
    ran.min_bpm = Number::real(_engine->min_bpm());
    ran.max_bpm = Number::real(_engine->max_bpm());
    ran.prior_bpm = Number::real(_engine->prior_bpm());
    ran.mul2_gate = Number::real(_engine->mul2_gate());
    ran.div2_gate = Number::real(_engine->div2_gate());
  }
  const RunChanges changes = run_changes(ran, _cfg);
  if (changes.engine) {
    _stop();
    on_settings_changed();
    _start();
    return;
  }

  if (changes.sender) {
    _make_sender(
        /*mid_run=*/true);  // its dots are rebuilt below, and its TCP targets report afresh
    // The new targets get the tempo and the tracker's state now, and the coming beat where the
    // metronome has it; the early sends of targets with a lead are timed from it.
    _tempo->resend_bpm();
    _sender->send_state(tracker_state_text(
        tracker_state(*_tempo, _env.clock(), _monitor->auto_locked.load(), _running)));
    if (_metro->_metro_id) {
      _sender->schedule_beat(_metro->_next_tick_time, _tempo->_metro_period_ms / 1000.0, _timers);
    }
  }
  if (changes.auto_lock && _run) {
    const double threshold = _cfg.auto_lock_confidence.as_double();
    _run->auto_lock_confidence.store(threshold);
    // Off: the flag stays as the last estimate left it unless cleared, as a new run would.
    if (threshold <= 0) _monitor->auto_locked.store(false);
  }
  if (changes.link) {
    if (_cfg.link_enabled.value_or(false)) {
      _link.enable();
    } else {
      _link.disable();
    }
    _update_link_label();
  }
  if (changes.midi_clock) {
    if (_midi_clock) _midi_clock->run_stopped();
    _start_midi_clock();
    if (_midi_clock && _metro->_metro_id) {
      _midi_clock->next_tick(_metro->_next_tick_time, _tempo->_metro_period_ms / 1000.0);
    }
  }
  _run_cfg = _cfg;
  on_settings_changed();
}

}  // namespace korvane
