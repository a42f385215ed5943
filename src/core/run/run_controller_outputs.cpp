// RunController: the outputs (the one fan-out of tempo and beats, the OSC sender, the MIDI
// clock), the presets, and what a Save renews while running.
#include <algorithm>
#include <exception>

#include "core/config/run_changes.h"
#include "core/run/run_controller.h"

namespace korvane {
namespace {

// The preset parameter set and the settings fields it is copied into.
struct PresetField {
  const char* key;
  Number Config::*field;
};
constexpr PresetField PRESET_FIELDS[] = {{"min_bpm", &Config::min_bpm},
                                         {"max_bpm", &Config::max_bpm},
                                         {"prior_bpm", &Config::prior_bpm},
                                         {"mul2_gate", &Config::mul2_gate},
                                         {"div2_gate", &Config::div2_gate}};

// The bar beat (0..3) the metronome's coming tick makes; its current one is the last tick's.
// None while the metronome is being made or going (its destructor cancels its tick).
int next_bar_beat(const Metronome* metro) {
  return metro ? (std::max(metro->bar_beat(), -1) + 1) % Metronome::BEATS_PER_BAR : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fan-out

bool RunController::Outputs::has_sender() const {
  return c.sender_ != nullptr || c.env_.sends != nullptr;
}

void RunController::Outputs::send_bpm(double bpm) {
  if (c.sender_) c.sender_->send_bpm(bpm);
  if (c.env_.sends) c.env_.sends->send_bpm(bpm);
}

void RunController::Outputs::send_beat() {
  // The metronome has advanced its bar before it sends.
  if (c.sender_) c.sender_->send_bar_beat(c.metro_ ? std::max(c.metro_->bar_beat(), 0) : 0);
  if (c.env_.sends) c.env_.sends->send_beat();
}

void RunController::Outputs::send_resync() {
  if (c.sender_) c.sender_->send_resync();
  if (c.env_.sends) c.env_.sends->send_resync();
}

void RunController::Outputs::schedule_beat(std::optional<double> beat_time, double period_secs,
                                           UiTimers& timers) {
  if (c.sender_) {
    c.sender_->schedule_beat(beat_time, period_secs, timers, next_bar_beat(c.metro_.get()));
  }
  if (c.env_.sends) c.env_.sends->schedule_beat(beat_time, period_secs, timers);
  if (c.midi_clock_) c.midi_clock_->next_tick(beat_time, period_secs);
}

void RunController::Outputs::beat_ticked(double tick_time, int bar_beat, double period_secs) {
  c.link_.beat_ticked(tick_time, bar_beat, period_secs);
  if (c.midi_clock_) c.midi_clock_->ticked();
  if (c.env_.sends) c.env_.sends->beat_ticked(tick_time, bar_beat, period_secs);
}

void RunController::Outputs::bar_resynced(double tick_time) {
  c.link_.bar_resynced(tick_time);
  if (c.midi_clock_) c.midi_clock_->resynced(tick_time);
  if (c.env_.sends) c.env_.sends->bar_resynced(tick_time);
}

void RunController::Outputs::tempo_shown(double bpm) {
  c.link_.set_tempo(bpm);
  if (c.env_.sends) c.env_.sends->tempo_shown(bpm);
}

// ---------------------------------------------------------------------------------------------
// OSC sender and MIDI clock

void RunController::make_sender(bool mid_run) {
  if (env_.offline) return;
  SenderCallbacks callbacks = make_sender_callbacks(ui_queue_);
  // The old sender's reconnect thread may still report; from now on nobody listens.
  if (sender_current_) sender_current_->store(false);
  sender_current_ = callbacks.current;
  if (!mid_run) sender_.reset();
  // Mid-run the poll loop and the metronome must not wait for a TCP target that does not answer.
  auto fresh = std::make_unique<OscSender>(
      cfg_.targets, std::move(callbacks.on_send), std::move(callbacks.on_tcp_status), env_.clock,
      net::Resolver{},
      mid_run ? OscSender::FirstConnect::kInBackground : OscSender::FirstConnect::kNow);
  if (mid_run && sender_) fresh->take_beats_from(*sender_);
  sender_ = std::move(fresh);
  const std::vector<TargetRecord> targets = parse_targets(cfg_.targets);
  sender_retries_ = std::any_of(targets.begin(), targets.end(),
                                [](const TargetRecord& t) { return t.tcp; });
}

// The MIDI clock: opened at START on the port the settings name, kept across STOP (others'
// connections to a virtual port survive it), replaced when the setting changes, when its MIDI
// server went away, or when the port it was connected to went away.
void RunController::start_midi_clock() {
  const std::string port = cfg_.midi_clock_port.value_or("");
  if (midi_clock_ && (port != midi_clock_port_ || !midi_clock_->ready_for_run())) {
    midi_clock_.reset();
    midi_clock_port_.clear();
  }
  if (port.empty()) return;
  if (!midi_clock_) {
    // A port that cannot be opened is said once, for this START; the run goes on without it
    // and the next START tries again.
    MidiOpenResult opened = env_.open_midi(port);
    if (!opened.output) {
      set_status_transient("MIDI clock off \u2014 " + opened.error);
      return;
    }
    midi_clock_ = std::make_unique<MidiClock>(std::move(opened.output));
    midi_clock_port_ = port;
    midi_clock_loss_said_ = false;
  }
  midi_clock_->run_started();
}

void RunController::check_midi_clock() {
  if (!midi_clock_ || midi_clock_loss_said_) return;
  const std::string lost = midi_clock_->output_lost();
  if (lost.empty()) return;
  // Said once; the next START opens the port again, or says why it cannot.
  midi_clock_loss_said_ = true;
  set_status_transient("MIDI clock off \u2014 " + lost);
}

// ---------------------------------------------------------------------------------------------
// Presets

void RunController::apply_preset(const std::string& name) {
  const json::Value* entry = cfg_.presets.find(name);
  if (!entry) return;
  cfg_.preset = name;
  // Numbers are copied as they are stored (a whole 130 stays whole in the file). A hand-edited
  // preset whose value is missing or not a number leaves that field as it was, as the settings
  // window's Save does.
  if (entry->is_object()) {
    const json::Object& params = entry->as_object();
    for (const PresetField& f : PRESET_FIELDS) {
      if (std::optional<Number> n = params.get_number(f.key)) cfg_.*f.field = *n;
    }
  }
  // An unwritable settings file must not hold up the show: the switch applies in memory, to
  // the engine and to the buttons, the operator is told, and the next save tries again.
  const std::optional<std::string> save_failure = try_save();
  // Retuned without restarting capture; values that make no tempo range (the engine keeps its
  // last estimate then) are the engine's to handle.
  if (engine_) {
    engine_->apply_preset(TempoPreset{cfg_.min_bpm.as_double(), cfg_.max_bpm.as_double(),
                                      cfg_.prior_bpm.as_double(), cfg_.mul2_gate.as_double(),
                                      cfg_.div2_gate.as_double()});
  }
  view_.show_active_preset(cfg_.preset);
  if (!save_failure) {
    set_status_transient("Preset: " + name, PRESET_STATUS_MS);
  } else {
    set_status_transient(*save_failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Settings. A STOP and START would refill the engine's 12 s window and leave every output
// without a beat meanwhile, so a Save whose change the engine does not read leaves the engine,
// the tempo and the metronome running.

void RunController::settings_changed() {
  update_midi_controls();
  view_.rebuild_from_settings();
  view_.wake();
}

void RunController::settings_saved() {
  if (!running_ || !run_cfg_) {
    settings_changed();
    return;
  }
  // The preset bar retunes the running engine in place, so its values are the engine's own.
  Config ran = *run_cfg_;
  if (engine_) {
    ran.min_bpm = Number::real(engine_->min_bpm());
    ran.max_bpm = Number::real(engine_->max_bpm());
    ran.prior_bpm = Number::real(engine_->prior_bpm());
    ran.mul2_gate = Number::real(engine_->mul2_gate());
    ran.div2_gate = Number::real(engine_->div2_gate());
  }
  const RunChanges changes = run_changes(ran, cfg_);
  if (changes.engine) {
    stop();
    settings_changed();
    start();
    return;
  }

  if (changes.sender && sender_) {
    make_sender(/*mid_run=*/true);  // its dots are rebuilt below, and its TCP targets report afresh
    // The new targets get the tempo and the tracker's state now, and the coming beat where the
    // metronome has it; the early sends of targets with a lead are timed from it.
    tempo_->resend_bpm();
    sender_->send_state(tracker_state_text(current_state(env_.clock())));
    if (metro_->ticking()) {
      sender_->schedule_beat(metro_->next_tick_time(), metro_->period_secs(), timers_,
                             next_bar_beat(metro_.get()));
    }
  }
  if (changes.auto_lock && run_) {
    const double threshold = cfg_.auto_lock_confidence.as_double();
    run_->auto_lock_confidence.store(threshold);
    // Off: the flag stays as the last estimate left it unless cleared, as a new run would.
    if (threshold <= 0) monitor_->auto_locked.store(false);
  }
  if (changes.link) {
    if (cfg_.link_enabled.value_or(false)) {
      link_.enable();
    } else {
      link_.disable();
    }
    update_link();
  }
  if (changes.midi_clock) {
    if (midi_clock_) midi_clock_->run_stopped();
    start_midi_clock();
    if (midi_clock_ && metro_->ticking()) {
      midi_clock_->next_tick(metro_->next_tick_time(), metro_->period_secs());
    }
  }
  run_cfg_ = cfg_;
  settings_changed();
  report_state();
}

}  // namespace korvane
