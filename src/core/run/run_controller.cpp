#include "core/run/run_controller.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

#include "core/log.h"

namespace korvane {
namespace {

const std::string STATUS_STOPPED = "Stopped.";
const std::string TITLE_STOPPED = "Ready";

// Whole-number settings become ints by truncation; out-of-range values saturate instead of
// wrapping, so a hand-edited 1e30 cannot turn into a negative buffer.
int to_int(const Number& n) {
  return static_cast<int>(std::clamp<std::int64_t>(n.as_int(), INT_MIN, INT_MAX));
}

}  // namespace

RunController::RunController(RunEnvironment env, UiTimers& timers, RunView& view,
                             MetronomeView& metro_view, std::optional<Config> given)
    : env_(std::move(env)), timers_(timers), view_(view), link_(env_.clock, &timers_) {
  if (given) {
    cfg_ = std::move(*given);
  } else {
    LoadReport load_report;
    cfg_ = load_config(env_.paths, &load_report);
    load_notice_ = load_report.status_text();
  }
  if (!env_.loopback && !env_.offline) {
    try {
      env_.loopback = platform_loopback_capture();
    } catch (const std::exception&) {
      env_.loopback = nullptr;  // no loopback facility: the device check falls back to input
    }
  }

  TempoInputs tempo_in;
  tempo_in.clock = env_.clock;
  tempo_in.settings = [this] {
    return OverrideSettings{cfg_.multiplier_override_secs.as_double(),
                            cfg_.tap_override_secs.as_double(),
                            cfg_.lock_override_secs.as_double()};
  };
  tempo_in.auto_locked = [this] { return monitor_->auto_locked.load(); };
  tempo_in.acf_conf = [this] { return monitor_->acf_conf.load(); };
  tempo_ = std::make_unique<TempoControl>(timers_, outputs_, looks_, std::move(tempo_in));
  MetronomeInputs metro_in;
  metro_in.clock = env_.clock;
  metro_in.running = [this] { return running_; };
  metro_in.period_ms = [this] { return tempo_->metro_period_ms(); };
  metro_in.precise = [this] { return precise_; };
  metro_in.period_secs = [this] { return tempo_->metro_period_secs(); };
  metro_ = std::make_unique<Metronome>(timers_, outputs_, metro_view, std::move(metro_in));
}

RunController::~RunController() {
  if (status_clear_) timers_.cancel(*status_clear_);
  if (autostart_) timers_.cancel(*autostart_);
  // The metronome and tempo control cancel their timers before the timer service goes.
  metro_.reset();
  tempo_.reset();
  if (engine_) engine_->stop_in_background();
  if (run_) run_->active.store(false);
}

void RunController::begin() {
  if (!env_.offline) validate_saved_device();
  update_midi_controls();
  metro_->_update_beat_wheel();
  tempo_->_blink_tick();
  // A settings file that could not be used is said once, for a few seconds.
  if (!load_notice_.empty()) {
    startup_notice_ = load_notice_;
    set_status_transient(startup_notice_, STARTUP_NOTICE_MS);
  }
  if (cfg_.autostart) {
    autostart_ = timers_.start(AUTOSTART_MS, [this] {
      autostart_.reset();
      // The operator may have started a run by hand within the first 300 ms.
      if (!running_ && !shut_down_) start();
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Status line

void RunController::set_status(const std::string& text) {
  status_ = text;
  view_.show_status(text);
}

void RunController::set_status_transient(const std::string& text, int ms) {
  if (status_clear_) timers_.cancel(*status_clear_);
  set_status(text);
  ms = std::max(0, ms);
  status_clear_due_ = env_.clock() + ms / 1000.0;
  status_clear_ = timers_.start(ms, [this] {
    status_clear_.reset();
    clear_transient_status();
  });
}

void RunController::clear_transient_status() {
  if (status_clear_) timers_.cancel(*status_clear_);
  status_clear_.reset();
  set_status(running_ ? std::string(STATUS_LISTENING) : STATUS_STOPPED);
}

// ---------------------------------------------------------------------------------------------
// Saved input check

void RunController::validate_saved_device() {
  if (cfg_.audio_loopback) {
    const std::optional<std::vector<LoopbackEndpoint>> endpoints =
        env_.loopback ? env_.loopback->list_endpoints_if_answered() : std::nullopt;
    if (!endpoints) {
      // Nobody could be asked (at login the sound server may come up after the program): the
      // choice stays, and START finds the endpoint once the server is there.
      startup_notice_ = "Sound server not answering \u2014 keeping loopback \u201c" +
                        cfg_.audio_device_name + "\u201d";
      set_status_transient(startup_notice_, STARTUP_NOTICE_MS);
      return;
    }
    for (const LoopbackEndpoint& ep : *endpoints) {
      if (ep.is_loopback && ep.name == cfg_.audio_device_name) return;
    }
    cfg_.audio_loopback = false;
    cfg_.audio_device_index.reset();
    cfg_.audio_device_name.clear();
    return;
  }
  std::vector<AudioDeviceInfo> devices;
  try {
    devices = env_.list_devices();
  } catch (const std::exception&) {
    cfg_.audio_device_index.reset();
    return;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].max_input_channels > 0 && devices[i].name == cfg_.audio_device_name) {
      cfg_.audio_device_index = Number::whole(static_cast<std::int64_t>(i));
      return;
    }
  }
  // The saved name matches no input: the saved index would now open whatever device took its
  // place, so fall back to the default input instead.
  cfg_.audio_device_index.reset();
}

// ---------------------------------------------------------------------------------------------
// START / STOP

std::optional<std::string> RunController::try_save() {
  if (env_.offline) return std::nullopt;
  try {
    save_config(cfg_, env_.paths);
  } catch (const std::exception& e) {
    return std::string("Cannot save settings: ") + e.what();
  }
  return std::nullopt;
}

bool RunController::save_settings() {
  return !try_save().has_value();
}

void RunController::toggle() {
  if (running_) {
    stop();
  } else {
    start();
  }
}

std::unique_ptr<BPMEngine> RunController::make_engine(EngineCallbacks callbacks) {
  std::optional<int> device_index;
  if (cfg_.audio_device_index) device_index = to_int(*cfg_.audio_device_index);
  const int buffer_size = to_int(cfg_.buffer_size);
  if (env_.engine.callbacks) callbacks = env_.engine.callbacks(std::move(callbacks));
  EngineParams params{
      device_index,
      buffer_size,
      buffer_size / 2,
      to_int(cfg_.smoothing),
      TempoPreset{cfg_.min_bpm.as_double(), cfg_.max_bpm.as_double(), cfg_.prior_bpm.as_double(),
                  cfg_.mul2_gate.as_double(), cfg_.div2_gate.as_double()},
      cfg_.audio_loopback,
      cfg_.audio_loopback ? cfg_.audio_device_name : std::string()};
  params.precise = precise_;  // the run's clock, set by START just before
  auto engine = std::make_unique<BPMEngine>(std::move(params), std::move(callbacks), env_.clock,
                                            env_.loopback);
  if (env_.engine.start) {
    env_.engine.start(*engine);
  } else {
    engine->start();
  }
  return engine;
}

void RunController::start() {
  log::event("START");
  // A settings file that cannot be written (read-only folder, full disk) must not keep the show
  // from starting: the run goes ahead with the record in memory, the operator is told, and the
  // exit save tries again.
  const std::optional<std::string> save_failure = try_save();

  // The old sender goes only now, so its reconnections and a tap while stopped kept working.
  make_sender(/*mid_run=*/false);
  run_cfg_ = cfg_;
  // The beat clock is the record's at START; a Save that changes it makes a new engine and so
  // comes through here again.
  precise_ = precise_beat_clock(*run_cfg_);
  link_.set_precise(precise_);

  run_ = std::make_shared<RunToken>();
  engine_ = make_engine(make_engine_callbacks(ui_queue_, monitor_, run_, env_.clock,
                                              cfg_.auto_lock_confidence.as_double()));
  running_ = true;
  report_state();
  if (cfg_.link_enabled.value_or(false)) link_.enable();
  update_link();

  view_.show_running(true);
  set_status(std::string(STATUS_LISTENING));
  view_.show_title(std::string(STATUS_LISTENING));
  if (save_failure) {
    set_status_transient(*save_failure);
  } else if (status_clear_ && !startup_notice_.empty() && status_ == startup_notice_) {
    // An early START (autostart) keeps the start-up notice up for the rest of its time.
    set_status_transient(startup_notice_, std::max(0, whole_ms(status_clear_due_ - env_.clock())));
  }
  start_midi_clock();
  update_midi_controls();  // an input that failed or lost its server is tried again
  view_.wake();
}

void RunController::stop() {
  if (running_) log::event("STOP");
  metro_->cancel_tick();
  if (midi_clock_) midi_clock_->run_stopped();
  link_.disable();
  update_link();
  // The capture thread closes its stream on its own, however long the audio system takes; the
  // next START's capture waits for it on its own thread, so the window never does.
  if (engine_) {
    engine_->stop_in_background();
    engine_.reset();
  }
  // A capture thread that outlived the bounded wait may still report; its run is over. Dropping
  // the run drops its ring: the tempo, onsets and beat phases it queued are never handled.
  if (run_) run_->active.store(false);
  run_.reset();
  running_ = false;

  // The ended run's monitor data is dropped whole; a lingering thread keeps only its own copy.
  monitor_ = std::make_shared<MonitorData>();

  // Period, taps, hold, lock, send bookkeeping, the LOCK look and "--.-"; the multiplier stays.
  tempo_->reset_for_stop();
  report_state();
  view_.clear_target_marks();
  view_.show_running(false);
  metro_->reset_for_stop();  // idle wheel, idle bar
  set_status(STATUS_STOPPED);
  view_.show_title(TITLE_STOPPED);
}

// ---------------------------------------------------------------------------------------------
// The operator's commands

void RunController::tap() {
  tempo_->_tap();
  report_state();
}

void RunController::lock() {
  tempo_->_toggle_lock();
  report_state();
}

void RunController::mul2() {
  tempo_->_bpm_mul2();
  report_state();
}

void RunController::div2() {
  tempo_->_bpm_div2();
  report_state();
}

void RunController::resync() {
  metro_->_resync();
}

void RunController::toggle_beat_widget() {
  metro_->_toggle_beat_widget();
}

void RunController::lay_out_bar(int w, int h) {
  metro_->_draw_bar_segments(w, h);
}

void RunController::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  if (autostart_) timers_.cancel(*autostart_);
  autostart_.reset();
  (void)try_save();
  stop();
}

// ---------------------------------------------------------------------------------------------
// Poll pass

void RunController::poll(double now) {
  if (shut_down_) return;
  // Both queues until neither holds anything: events put while the pass drains (a send report
  // from a handled "bpm") are handled in the same pass. The ring is looked up through `run_` for
  // every event, so once a handled "error" has stopped the run its ring is never drained again.
  for (bool took = true; took;) {
    took = false;
    while (run_) {
      const std::optional<EngineEvent> e = run_->engine_events.try_pop();
      if (!e) break;
      took = true;
      handle_event(to_ui_event(*e));
      if (shut_down_) return;  // closed while an error box waited
    }
    while (auto e = ui_queue_->try_get()) {
      took = true;
      handle_event(*e);
      if (shut_down_) return;
    }
  }
  drain_midi_controls();
  if (shut_down_) return;
  if (sender_) sender_->tick();
  tempo_->_update_auto_lock_btn();
  report_state(now);  // deadlines and the auto-lock change without a command
  metro_->_update_beat_wheel();
  update_link();
  check_midi_clock();
}

bool RunController::idle(double now) const {
  return !running_ && !(sender_ && sender_retries_) && !link_.enabled() &&
         now >= metro_->beat_flash_until();
}

void RunController::handle_event(const UiEvent& e) {
  if (const auto* bpm = std::get_if<BpmEvent>(&e)) {
    tempo_->_on_bpm_update(bpm->bpm, bpm->exact);
    if (sender_ && running_) sender_->send_confidence(bpm->conf);
    // The factor as the gate left it (an expiry may have reset it).
    view_.show_title(TempoControl::bpm_text(bpm->bpm * tempo_->bpm_factor()) + " BPM");
  } else if (std::holds_alternative<OnsetEvent>(e)) {
    if (tempo_->metro_period_ms() <= 0) metro_->_flash_beat();
  } else if (const auto* phase = std::get_if<BeatPhaseEvent>(&e)) {
    metro_->_phase_correct(phase->beat_abs);
  } else if (const auto* send = std::get_if<TargetSendEvent>(&e)) {
    view_.flash_target(send->label);
  } else if (const auto* tcp = std::get_if<TcpStatusEvent>(&e)) {
    view_.mark_target(tcp->label, !tcp->connected);
    if (!tcp_status_.contains(tcp->label) || tcp_status_[tcp->label] != tcp->connected) {
      log::event("TCP target ", tcp->label, tcp->connected ? " up" : " down");
    }
    tcp_status_[tcp->label] = tcp->connected;
    view_.tcp_status_changed(tcp->label, tcp->connected);
    // A receiver that came (back) up has the tempo and state now, not at the next keep-alive.
    if (tcp->connected && sender_) {
      const double bpm = tempo_->last_sent_bpm();
      sender_->welcome_connected(bpm >= 0.0 ? std::optional<double>(bpm) : std::nullopt,
                                 tracker_state_text(current_state(env_.clock())));
    }
  } else if (const auto* err = std::get_if<ErrorEvent>(&e)) {
    // Stopped: the failure of the run that just ended is still said. Running: only the current
    // run's own failure counts.
    if (run_ && err->run.lock() != run_) return;
    stop();
    view_.show_audio_error(err->message);
  }
}

void RunController::update_link() {
  // Link's thread only stores the count; it is read here, on the UI thread.
  std::string text = link_.enabled() ? link_peers_text(link_.peers()) : std::string();
  if (text == link_text_) return;
  link_text_ = std::move(text);
  view_.show_link(link_text_);
}

// ---------------------------------------------------------------------------------------------
// The tracker's state for the targets with a `state_path`

TrackerState RunController::current_state(double now) const {
  return tracker_state(*tempo_, now, monitor_->auto_locked.load(), running_);
}

void RunController::report_state(std::optional<double> now) {
  state_report_.offer(current_state(now.value_or(env_.clock())));
}

// ---------------------------------------------------------------------------------------------
// Snapshot

RunSnapshot RunController::snapshot() const {
  RunSnapshot s;
  s.running = running_;
  s.status = status_;
  s.bpm_text = tempo_->shown_text();
  s.lock_look = tempo_->lock_look();
  s.multiplier_colours = tempo_->multiplier_colours();
  s.bpm_factor = tempo_->bpm_factor();
  s.bpm_locked = tempo_->bpm_locked();
  s.metro_period_ms = tempo_->metro_period_ms();
  s.bar_beat = metro_->bar_beat();
  s.beat_flashing = env_.clock() < metro_->beat_flash_until();
  s.ticking = metro_->ticking();
  s.next_tick_time = metro_->next_tick_time();
  monitor_->current_levels.load_into(s.levels);
  s.tcp_status = tcp_status_;
  s.link_enabled = link_.enabled();
  s.link_peers = link_.peers();
  s.preset = cfg_.preset;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The looks of the tempo control

void RunController::TempoLooks::show_bpm_text(const std::string& text) {
  c.view_.show_bpm_text(text);
}

void RunController::TempoLooks::show_lock_button(const LockLook& look) {
  c.view_.show_lock_button(look);
}

void RunController::TempoLooks::show_multiplier_buttons(const ButtonColours& colours) {
  c.view_.show_multiplier_buttons(colours);
}

}  // namespace korvane
