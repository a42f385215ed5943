// RunController: the run of the program, shared by the window and the offline tool. It owns the
// live settings record, the engine and run token of each run, the monitor data, the outputs (OSC
// sender, Link, MIDI clock) and the tempo control and metronome that drive them, and it drains
// the reports of the other threads in its poll pass. Whoever shows it implements RunView and
// MetronomeView and reads snapshot(); whoever drives it calls the commands and poll() every
// POLL_MS on its timer service. Everything here runs on one thread (the UI thread); the callback
// adapters (core/monitor/run_adapters.h) are the only code that runs elsewhere.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/beat/tracker_state.h"
#include "core/beat/ui_timer.h"
#include "core/clock.h"
#include "core/config/config.h"
#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"
#include "core/engine/loopback_capture.h"
#include "core/forms/midi_controls_form.h"
#include "core/log.h"
#include "core/monitor/monitor_data.h"
#include "core/monitor/run_adapters.h"
#include "core/monitor/ui_events.h"
#include "core/osc/osc_sender.h"
#include "core/sync/link_output.h"
#include "core/sync/midi_clock.h"
#include "core/sync/midi_controls.h"
#include "core/sync/midi_input.h"
#include "core/sync/midi_port.h"

namespace korvane {

// Where the run's engine comes from. Left empty, each START makes one on the input the settings
// name and starts its capture. The offline tool sees the run's callbacks first (to write the
// reports as they come) and feeds the engine itself instead of starting it.
struct EngineSource {
  std::function<EngineCallbacks(EngineCallbacks)> callbacks;  // null: the run's own
  std::function<void(BPMEngine&)> start;                      // null: BPMEngine::start
};

// What the controller needs from the outside world; tests and the tool pass their own.
struct RunEnvironment {
  ConfigPaths paths = default_config_paths();
  Clock clock = system_clock();
  std::shared_ptr<LoopbackCapture> loopback;  // null: the platform's layer
  std::function<std::vector<AudioDeviceInfo>()> list_devices = &list_audio_devices;
  std::function<std::vector<std::string>()> list_midi_ports = &list_midi_outputs;
  std::function<MidiOpenResult(const std::string&)> open_midi = &open_midi_output;
  // The operator's controller: the ports an input can connect to, and the input's opening.
  std::function<std::vector<std::string>()> list_midi_in_ports = &list_midi_inputs;
  std::function<MidiInputOpenResult(const std::string&, std::function<void()>)> open_midi_in =
      &open_midi_input;
  EngineSource engine;
  // Also hears every send of the run, as the OSC sender does (the tool writes them as lines).
  TempoOutput* sends = nullptr;
  // The offline tool: no settings file is written, no input listed or checked, no loopback layer
  // made, and nothing goes out over OSC (`sends` still hears every send).
  bool offline = false;
};

// What the controller tells whoever shows it, besides what the metronome draws. Every call is
// on the controller's thread; the defaults ignore it, so a test or the tool overrides what it
// watches.
class RunView {
 public:
  virtual ~RunView() = default;
  // The tempo control's looks.
  virtual void show_bpm_text(const std::string& text) { (void)text; }
  virtual void show_lock_button(const LockLook& look) { (void)look; }
  virtual void show_multiplier_buttons(const ButtonColours& colours) { (void)colours; }
  // The status line, and the tray's title.
  virtual void show_status(const std::string& text) { (void)text; }
  virtual void show_title(const std::string& text) { (void)text; }
  // START and STOP: the button, RESYNC, the level meter's idle look.
  virtual void show_running(bool running) { (void)running; }
  // A run failed (STOP has run already); the box waits for the operator.
  virtual void show_audio_error(const std::string& message) { (void)message; }
  // The target dots: a send, a TCP target's state, every mark cleared (STOP).
  virtual void flash_target(const std::string& label) { (void)label; }
  virtual void mark_target(const std::string& label, bool has_error) {
    (void)label;
    (void)has_error;
  }
  virtual void clear_target_marks() {}
  virtual void tcp_status_changed(const std::string& label, bool connected) {
    (void)label;
    (void)connected;
  }
  // The Link label: hidden when `text` is empty.
  virtual void show_link(const std::string& text) { (void)text; }
  // The settings record changed as a whole: the dots and the preset bar are built anew.
  virtual void rebuild_from_settings() {}
  // The active preset changed (the preset bar's buttons).
  virtual void show_active_preset(const std::string& name) { (void)name; }
  // Something happened that a resting poll loop must not sleep through.
  virtual void wake() {}
};

// What is shown, for whoever draws it.
struct RunSnapshot {
  bool running = false;
  std::string status;
  std::string bpm_text;
  LockLook lock_look;
  ButtonColours multiplier_colours;
  double bpm_factor = 1.0;
  bool bpm_locked = false;
  int metro_period_ms = 0;
  int bar_beat = -1;
  bool beat_flashing = false;
  bool ticking = false;  // a metronome tick is pending
  double next_tick_time = 0.0;
  std::vector<double> levels;  // the level meter's channels as last reported
  std::map<std::string, bool> tcp_status;
  bool link_enabled = false;
  std::size_t link_peers = 0;
  std::string preset;
};

class RunController {
 public:
  static constexpr int POLL_MS = 20;
  static constexpr int STATUS_TRANSIENT_MS = 3000;
  static constexpr int STARTUP_NOTICE_MS = 8000;
  static constexpr int PRESET_STATUS_MS = 2000;
  static constexpr int AUTOSTART_MS = 300;

  // Reads the settings (the tool gives them instead) and checks the saved input. `timers`,
  // `view` and `metro_view` must outlive this object.
  RunController(RunEnvironment env, UiTimers& timers, RunView& view, MetronomeView& metro_view,
                std::optional<Config> given = std::nullopt);
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // What start-up had to say: the settings file's problem or the saved input's, once, for
  // STARTUP_NOTICE_MS; the first blink step; and with `autostart` a START after AUTOSTART_MS
  // unless the operator started first. Call once the view can show it.
  void begin();

  // Commands.
  void start();
  void stop();
  void toggle();
  void tap();
  void lock();
  void mul2();
  void div2();
  void resync();
  void apply_preset(const std::string& name);
  // The record changed as a whole (Cancel of the settings window, a stopped Save).
  void settings_changed();
  // Save of the settings window, the record already written: while running, a new engine only
  // for a changed input, buffer, smoothing or preset, else only the outputs that changed, with
  // the engine's window, the tempo and the metronome running on.
  void settings_saved();
  // The last save of the record (closing the window); false when it could not be written.
  bool save_settings();
  // The beat canvas was clicked: the wheel look or dot mode.
  void toggle_beat_widget();
  // The bar canvas has a new size: its segments are laid out for it.
  void lay_out_bar(int w, int h);
  // The program ends: the record is written (as far as it can be), the run stopped, and no poll
  // pass handles anything after this one.
  void shut_down();

  // The operator's MIDI controller (run_controller_midi.cpp). The input the record's
  // `midi_controls` names is open from begin() on, stopped or running (START/STOP is one of its
  // actions), and opened anew when the record changes. A message that presses an action calls
  // the command its button calls. While a listener is set (the settings window's Learn) every
  // message goes to it instead, and `port` is the input then, if it is not already.
  void listen_midi_controls(const std::string& port,
                            std::function<void(const MidiInMessage&)> listener);
  void end_midi_listen();
  const MidiInput* midi_input() const { return midi_in_.get(); }
  const std::string& midi_input_port() const { return midi_in_port_; }

  // One poll pass: drains the queues, offers the tracker state, redraws the beat wheel.
  void poll(double now);
  // Whether a stopped loop may rest: nothing to retry, no Link session, no flash to end.
  bool idle(double now) const;

  void set_status(const std::string& text);
  void set_status_transient(const std::string& text, int ms = STATUS_TRANSIENT_MS);
  void clear_transient_status();
  bool status_timer_pending() const { return status_clear_.has_value(); }

  RunSnapshot snapshot() const;

  // For the window's parts that draw or edit the record, and for the tests.
  const Config& config() const { return cfg_; }
  Config& config() { return cfg_; }
  bool running() const { return running_; }
  const std::string& status() const { return status_; }
  const BPMEngine* engine() const { return engine_.get(); }
  OscSender* sender() const { return sender_.get(); }
  const MidiClock* midi_clock() const { return midi_clock_.get(); }
  const TempoControl& tempo() const { return *tempo_; }
  const Metronome& metronome() const { return *metro_; }
  // The beat layer itself, for the tests that hand it a tempo or a beat without an engine.
  TempoControl& tempo() { return *tempo_; }
  Metronome& metronome() { return *metro_; }
  const LinkOutput& link() const { return link_; }
  const std::shared_ptr<UiEventQueue>& ui_queue() const { return ui_queue_; }
  const std::shared_ptr<RunToken>& run() const { return run_; }  // null while stopped
  const std::shared_ptr<MonitorData>& monitor() const { return monitor_; }
  const std::map<std::string, bool>& tcp_status() const { return tcp_status_; }
  const RunEnvironment& environment() const { return env_; }

 private:
  // The one fan-out of tempo and beats: the OSC sender takes the sends, the Link output the shown
  // tempos and the ticks, the MIDI clock the ticks, and the environment's listener all sends.
  struct Outputs : TempoOutput {
    explicit Outputs(RunController& c) : c(c) {}
    bool has_sender() const override;
    void send_bpm(double bpm) override;
    void send_beat() override;
    void send_resync() override;
    void schedule_beat(std::optional<double> beat_time, double period_secs,
                       UiTimers& timers) override;
    void beat_ticked(double tick_time, int bar_beat, double period_secs) override;
    void bar_resynced(double tick_time) override;
    void tempo_shown(double bpm) override;
    RunController& c;
  };
  // The tempo control's looks go to the view; its status line is this controller's.
  struct TempoLooks : TempoView {
    explicit TempoLooks(RunController& c) : c(c) {}
    void show_bpm_text(const std::string& text) override;
    void show_lock_button(const LockLook& look) override;
    void show_multiplier_buttons(const ButtonColours& colours) override;
    std::string status_text() const override { return c.status_; }
    void set_status(const std::string& text) override { c.set_status(text); }
    void set_status_transient(const std::string& text) override { c.set_status_transient(text); }
    RunController& c;
  };

  // The run's engine, from the record (START): the one place an engine is made.
  std::unique_ptr<BPMEngine> make_engine(EngineCallbacks callbacks);
  // A sender for the record's targets, replacing the one there was (START, a Save while running).
  // Mid-run it connects its TCP targets in the background and takes over the coming beat.
  void make_sender(bool mid_run);
  void start_midi_clock();
  void check_midi_clock();
  void validate_saved_device();
  void handle_event(const UiEvent& e);
  void update_link();
  // Offers the tracker state at `now` (default: the clock's); every command and every poll pass
  // ends here, and it goes out only when it changed.
  void report_state(std::optional<double> now = std::nullopt);
  TrackerState current_state(double now) const;
  std::optional<std::string> try_save();

  RunEnvironment env_;
  UiTimers& timers_;
  RunView& view_;
  Config cfg_;
  std::string load_notice_;     // what reading the settings file had to say
  std::string startup_notice_;  // the notice start-up showed, kept up by an early START
  double status_clear_due_ = 0.0;
  std::optional<UiTimers::Id> status_clear_;
  std::optional<UiTimers::Id> autostart_;
  std::string status_ = "Ready.";

  std::unique_ptr<BPMEngine> engine_;
  std::unique_ptr<OscSender> sender_;  // lives from START until the next START replaces it
  std::optional<Config> run_cfg_;      // what the running parts were made from; set by START
  bool precise_ = false;               // the run's beat clock is the precise one; set by START
  bool running_ = false;
  bool shut_down_ = false;
  bool sender_retries_ = false;  // the sender has TCP targets it may reconnect
  std::shared_ptr<std::atomic<bool>> sender_current_;  // cleared when the sender is replaced
  // Events of the sender's and the capture's threads; STOP leaves them queued.
  std::shared_ptr<UiEventQueue> ui_queue_ = std::make_shared<UiEventQueue>();
  std::shared_ptr<RunToken> run_;
  std::shared_ptr<MonitorData> monitor_ = std::make_shared<MonitorData>();
  std::map<std::string, bool> tcp_status_;

  LinkOutput link_;
  std::string link_text_;
  std::unique_ptr<MidiClock> midi_clock_;  // before the outputs, which forward to it
  std::string midi_clock_port_;            // the port midi_clock_ was opened on
  bool midi_clock_loss_said_ = false;      // its output's loss is in the status line already

  // The controller's input, on midi_in_port_ ("" = none), and what its messages press.
  void update_midi_controls();
  void open_midi_controls(const std::string& port);
  void drain_midi_controls();
  void press(MidiAction a);
  std::unique_ptr<MidiInput> midi_in_;
  std::string midi_in_port_;
  MidiControlMatcher midi_matcher_;
  std::function<void(const MidiInMessage&)> midi_listener_;
  bool midi_in_loss_said_ = false;

  Outputs outputs_{*this};
  TempoLooks looks_{*this};
  std::unique_ptr<TempoControl> tempo_;
  std::unique_ptr<Metronome> metro_;
  TrackerStateReport state_report_{[this](TrackerState s) {
    log::event("tracker state: ", tracker_state_text(s));
    // Before the first START there is no sender; that START says the state anyway.
    if (sender_) sender_->send_state(tracker_state_text(s));
  }};
};

}  // namespace korvane
