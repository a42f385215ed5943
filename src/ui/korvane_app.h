// KORVANEApp: the main window and the controller. It owns the live settings record, creates
// the engine (per run) and the OSC sender, turns reports from other threads into UI events and
// drains them in the poll loop every 20 ms (a stopped window with nothing to do rests it,
// korvane_app_poll.cpp). Everything here runs on the UI thread; the callback
// adapters (core/run_adapters.h) are the only code that runs elsewhere.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_info.h"
#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/beat/tracker_state.h"
#include "core/clock.h"
#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"
#include "core/engine/loopback_capture.h"
#include "core/monitor/level_meter.h"
#include "core/monitor/monitor_data.h"
#include "core/monitor/run_adapters.h"
#include "core/monitor/ui_events.h"
#include "core/osc/osc_sender.h"
#include "core/config/config.h"
#include "core/sync/link_output.h"
#include "core/sync/midi_clock.h"
#include "core/sync/midi_port.h"
#include "ui/algo_monitor.h"
#include "ui/beat_canvases.h"
#include "ui/elided_label.h"
#include "ui/frame_pacer.h"
#include "ui/meter_canvas.h"
#include "ui/qt_ui_timers.h"
#include "ui/target_dot.h"

class QBoxLayout;
class QFrame;
class QGroupBox;

namespace korvane {

class ScrollingRows;
class SettingsWindow;

inline constexpr const char* VERSION = build_info::VERSION;

// What the controller needs from the outside world; tests pass their own.
struct AppEnvironment {
  ConfigPaths paths = default_config_paths();
  Clock clock = system_clock();
  std::shared_ptr<LoopbackCapture> loopback;  // null: the platform's layer
  std::function<std::vector<AudioDeviceInfo>()> list_devices = &list_audio_devices;
  std::function<bool()> tray_available;  // null: the platform's system-tray check
  std::function<std::vector<std::string>()> list_midi_ports = &list_midi_outputs;
  std::function<MidiOpenResult(const std::string&)> open_midi = &open_midi_output;
};

// Sets the run's icon file on `window` (a settings window, a target editor), when the main
// window it belongs to has written one; otherwise the window keeps the default icon.
void _set_icon(QWidget* window);

class KORVANEApp : public QWidget, private TempoView, private MetronomeView {
  Q_OBJECT

 public:
  static constexpr int POLL_MS = 20;
  // A stopped window with nothing to redraw rests its poll loop: events, START, a new canvas size
  // and the settings wake it; this slow pass is the net under those (korvane_app_poll.cpp).
  static constexpr int REST_POLL_MS = 500;
  static constexpr int AUTOSTART_MS = 300;
  static constexpr int STATUS_TRANSIENT_MS = 3000;
  static constexpr int STARTUP_NOTICE_MS = 8000;

  explicit KORVANEApp(AppEnvironment env = AppEnvironment());
  ~KORVANEApp() override;

  // Operations of the controller (UI thread).
  void _toggle();
  void _start();
  void _stop();
  void _poll_ui();
  void _set_status_transient(const QString& msg, int ms = STATUS_TRANSIENT_MS);
  void _clear_transient_status();
  void _validate_saved_device();
  void _on_close();
  void _open_about();
  void _open_donate();

  // State that other parts and the tests read.
  const Config& config() const { return _cfg; }
  Config& config() { return _cfg; }
  bool running() const { return _running; }
  bool has_engine() const { return _engine != nullptr; }
  const BPMEngine* engine() const { return _engine.get(); }
  OscSender* sender() const { return _sender.get(); }
  // The MIDI clock, from the first START with a port set until the setting changes.
  const MidiClock* midi_clock() const { return _midi_clock.get(); }
  TempoControl& tempo() { return *_tempo; }
  Metronome& metronome() { return *_metro; }
  QString status_line() const { return _status_var->text(); }
  const std::shared_ptr<UiEventQueue>& ui_queue() const { return _ui_queue; }
  const std::shared_ptr<RunToken>& run() const { return _run; }  // null while stopped
  const std::shared_ptr<MonitorData>& monitor() const { return _monitor; }
  const std::map<std::string, bool>& tcp_status() const { return _tcp_status; }
  bool status_timer_pending() const;
  // Whether the poll loop rests (stopped, nothing to redraw or retry).
  bool poll_resting() const { return _poll_resting.load(); }
  // What the controller was given; `loopback` is the layer the saved-input check uses.
  const AppEnvironment& environment() const { return _env; }

  // The settings window ("⚙"): one at a time; Save and Cancel rebuild the dots and the preset
  // bar from the live record through on_settings_changed.
  void _open_settings();
  void on_settings_changed();
  // Save's share (korvane_app_apply.cpp): stopped, the rebuild above; running, a new engine only
  // for a changed input, buffer, smoothing or preset, else only the outputs that changed, with
  // the engine's window, the tempo and the metronome running on.
  void _apply_saved_settings();
  SettingsWindow* settings_window() const;

  // Window icon and tray mode. The icon exists whenever it can be drawn (decided at
  // construction); tray mode needs a system tray as well, which is asked again at every minimise,
  // so a tray that comes up after the program is used.
  bool has_icon() const { return _HAS_ICON; }
  bool has_tray() const;  // whether a minimise now would go to the tray
  const std::optional<std::filesystem::path>& ico_tmp_path() const { return _ico_tmp_path; }
  QSystemTrayIcon* tray_icon() const { return _tray_icon; }  // null: not in tray mode
  static QImage _make_tray_image();
  void _go_to_tray();
  void _tray_restore(QSystemTrayIcon* icon);
  void _show_from_tray();

  QPushButton* _btn_start = nullptr;
  QPushButton* _btn_resync = nullptr;
  QPushButton* _btn_settings = nullptr;
  QPushButton* _btn_lock = nullptr;
  QPushButton* _btn_tap = nullptr;
  QPushButton* _btn_mul2 = nullptr;
  QPushButton* _btn_div2 = nullptr;
  ElidedLabel* _status_var = nullptr;
  QLabel* _lbl_bpm = nullptr;
  QLabel* _vu_db_label = nullptr;
  QLabel* _beat_num_label = nullptr;
  MeterCanvas* _vu_canvas = nullptr;
  BeatWheelCanvas* _beat_canvas = nullptr;
  BarCanvas* _bar_canvas = nullptr;
  QFrame* _preset_bar_frame = nullptr;
  QGroupBox* _algo_frame = nullptr;
  QGroupBox* _dots_frame = nullptr;
  ScrollingRows* _rows_area = nullptr;  // every row below the top bar; sizes the window
  QLabel* _link_lbl = nullptr;  // "Link: 1 peer" in the status bar, while Link is enabled
  const LinkOutput& link() const { return _link; }

  // Engine monitor (the " Engine " frame): fed from the monitor data on every poll pass.
  void _update_algo_monitor();
  AlgoMonitor* _algo_monitor = nullptr;
  struct MonitorCopies {
    MonitorData::OdfTrace odf;
    std::vector<double> hist;
    MonitorData::Curve curve;
  } _monitor_copies;  // what the last pass copied, its capacity reused by the next

  // Preset bar (the panel below the BPM controls): one button per preset, four to a row.
  // _fill_preset_bar may run again at any time (after the settings window); it destroys the old
  // buttons deferred, so a click being handled keeps its button.
  void _fill_preset_bar();
  void _apply_preset_live(const std::string& name);
  void _update_preset_buttons();
  std::vector<std::pair<std::string, QPushButton*>> _preset_btns;  // name -> button, in order

  // Target dots (the " Targets " panel): one per target label; send and TCP reports find their
  // dot by label.
  void _refresh_dots(const json::Array& targets);
  void _flash_target_dot(const std::string& label);
  void _set_target_error(const std::string& label, bool has_error);
  const std::map<std::string, TargetDot*>& target_dots() const { return _target_dots; }

  // The tracker's state for the targets with a `state_path` (korvane_app_state.cpp): offered
  // after START, STOP, LOCK and TAP and on every poll pass, sent when it changed.
  void _report_tracker_state();
  TrackerStateReport _state_report{[this](TrackerState s) { _send_tracker_state(s); }};

 private:
  // Of two targets with the same label only the later is here; both are on screen.
  std::map<std::string, TargetDot*> _target_dots;

 signals:
  // Emitted by the "error" event handler just before the modal box opens (tests watch it).
  void audio_error_shown(const QString& message);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // The operator's keys: T, R, L and 1 to 9 (korvane_app_keys.cpp).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _build_ui();
  void _build_status_bar(QBoxLayout* root);
  void _build_top_bar(QBoxLayout* root);
  void _build_vu_meter(QBoxLayout* root);
  void _build_display(QBoxLayout* root);
  void _build_bar_indicator(QBoxLayout* root);
  void _build_bpm_controls(QBoxLayout* root);
  void _build_preset_bar(QBoxLayout* root);
  void _build_algo_monitor(QBoxLayout* root);
  void _build_dots_panel(QBoxLayout* root);

  void _update_vu();
  // A sender for the record's targets, replacing the one there was (START, a Save while running).
  // Mid-run it connects its TCP targets in the background and takes over the coming beat.
  void _make_sender(bool mid_run = false);
  // START's share for the MIDI clock: (re)opens the port when needed, reports a failure once.
  void _start_midi_clock();
  // The poll loop's share: says when the clock's output went dead in mid-run.
  void _check_midi_clock();
  void _send_tracker_state(TrackerState state);
  void _handle_event(const UiEvent& e);
  void _set_status(const QString& text);
  void _update_tray_title(const QString& text);
  void _apply_window_icon();
  void _on_unmap();
  void _stop_tray_icon();
  // The dialogs open over the window come back with it from the tray (korvane_app_windows.cpp).
  void _show_dialogs_again();
  // A close request of the window manager reaches _on_close while a dialog blocks the window.
  void _watch_blocked_close_requests();
  // START/STOP out of the Tab chain, and the focus mark (korvane_app_keys.cpp).
  void _init_keyboard();
  void _show_audio_error(const QString& message);
  static void _style_button(QPushButton* b, const QString& bg, const QString& fg);

  AppEnvironment _env;
  const bool _HAS_ICON;

  // The icon file of this run (written at construction, deleted by _on_close) and tray mode.
  std::optional<std::filesystem::path> _ico_tmp_path;
  QPointer<QSystemTrayIcon> _tray_icon;
  QPointer<QMenu> _tray_menu;
  bool _unmap_bound = false;  // minimising goes to the tray, when there is one
  QPoint _pos_before_tray;    // where the client area was when the window went to the tray

  // Run control and settings.
  Config _cfg;
  std::unique_ptr<BPMEngine> _engine;
  std::unique_ptr<OscSender> _sender;  // lives from START until the next START replaces it
  std::optional<Config> _run_cfg;      // what the running parts were made from; set by START
  bool _running = false;
  // Events of the sender's and the capture's threads; STOP leaves them queued.
  std::shared_ptr<UiEventQueue> _ui_queue = std::make_shared<UiEventQueue>();
  QTimer* _status_clear_id = nullptr;
  QString _startup_notice;  // what start-up had to say about the settings file, if anything
  // The current run and the ring of its engine events; made by START, dropped by STOP.
  std::shared_ptr<RunToken> _run;

  // Monitor data of the current run (replaced whole by STOP).
  std::shared_ptr<MonitorData> _monitor = std::make_shared<MonitorData>();

  // Level meter peaks and TCP states; the tempo control and the metronome keep their own.
  std::vector<double> _peak_levels;
  LevelMeterPass _vu_pass;  // the level meter's buffers, kept between poll passes
  std::map<std::string, bool> _tcp_status;

  // The Ableton Link session this window leads while running with `link_enabled`.
  LinkOutput _link{_env.clock};
  void _update_link_label();

  // Tempo control and metronome: Qt-free logic, driven by this window's timers and shown here.
  std::unique_ptr<MidiClock> _midi_clock;  // before _output, which forwards to it
  std::string _midi_clock_port;            // the port _midi_clock was opened on
  bool _midi_clock_loss_said = false;      // its output's loss is in the status line already
  // The OSC sender takes the sends, the Link output the shown tempos and the ticks, the MIDI
  // clock the ticks.
  struct SenderOutput : TempoOutput {
    SenderOutput(const std::unique_ptr<OscSender>& s, LinkOutput& l,
                 const std::unique_ptr<MidiClock>& m)
        : sender(s), link(l), midi(m) {}
    bool has_sender() const override { return sender != nullptr; }
    void send_bpm(double bpm) override { sender->send_bpm(bpm); }
    void send_beat() override { sender->send_beat(); }
    void send_resync() override { sender->send_resync(); }
    void schedule_beat(std::optional<double> beat_time, double period_secs,
                       UiTimers& timers) override {
      sender->schedule_beat(beat_time, period_secs, timers);
      if (midi) midi->next_tick(beat_time, period_secs);
    }
    void beat_ticked(double tick_time, int bar_beat, double) override {
      link.beat_ticked(tick_time, bar_beat);
      if (midi) midi->ticked();
    }
    void bar_resynced(double tick_time) override {
      link.bar_resynced(tick_time);
      if (midi) midi->resynced(tick_time);
    }
    void tempo_shown(double bpm) override { link.set_tempo(bpm); }
    const std::unique_ptr<OscSender>& sender;
    LinkOutput& link;
    const std::unique_ptr<MidiClock>& midi;
  };
  QtUiTimers _timers{this};
  SenderOutput _output{_sender, _link, _midi_clock};
  std::unique_ptr<TempoControl> _tempo;
  std::unique_ptr<Metronome> _metro;

  // TempoView and MetronomeView.
  void show_bpm_text(const std::string& text) override;
  void show_lock_button(const LockLook& look) override;
  void show_multiplier_buttons(const ButtonColours& colours) override;
  std::string status_text() const override;
  void set_status(const std::string& text) override;
  void set_status_transient(const std::string& text) override;
  void draw_beat_wheel(const std::vector<WheelItem>& items) override;
  void lay_out_bar(const std::vector<BarSegment>& segments) override;
  void colour_bar(const BarColours& colours) override;

  QPointer<SettingsWindow> _settings_win;
  QTimer* _poll_timer = nullptr;
  // Poll loop pacing (korvane_app_poll.cpp): the live parts repaint at frame rate, and a stopped
  // window that has nothing to do rests the loop until something wakes it.
  FramePacer _pacer;
  std::atomic<bool> _poll_resting{false};  // read by the queue's waker on any thread
  bool _sender_retries = false;            // the sender has TCP targets it may reconnect
  std::shared_ptr<std::atomic<bool>> _sender_current;  // cleared when the sender is replaced
  bool _vu_unchanged = false;              // the last pass drew no new meter
  bool _poll_woken = false;                // a wake came since the last pass ended
  bool _in_poll_pass = false;              // a pass runs (perhaps waiting in a modal box)
  void _init_poll_pacing();
  void _end_poll_pass();
  void _wake_poll();
  QTimer* _autostart_timer = nullptr;
  bool _closing = false;
};

}  // namespace korvane
