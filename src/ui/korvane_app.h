// KORVANEApp: the main window. It holds the widgets and their layout and shows the run that its
// RunController (core/run) keeps: the controller tells it what changed through the views below,
// the buttons, keys, tray menu and dialogs give the controller its commands, and the window's
// poll loop (PollLoop) runs the controller's pass every 20 ms and draws the meters.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_info.h"
#include "core/monitor/level_meter.h"
#include "core/run/run_controller.h"
#include "ui/algo_monitor.h"
#include "ui/beat_canvases.h"
#include "ui/elided_label.h"
#include "ui/meter_canvas.h"
#include "ui/poll_loop.h"
#include "ui/qt_ui_timers.h"
#include "ui/target_dot.h"

class QBoxLayout;
class QFrame;
class QGroupBox;

namespace korvane {

class ScrollingRows;
class SettingsWindow;

inline constexpr const char* VERSION = build_info::VERSION;

// What the window needs from the outside world; tests pass their own.
struct AppEnvironment : RunEnvironment {
  std::function<bool()> tray_available;  // null: the platform's system-tray check
  UiTimers* timers = nullptr;            // null: the window's QTimers
};

// Sets the run's icon file on `window` (a settings window, a target editor), when the main
// window it belongs to has written one; otherwise the window keeps the default icon.
void _set_icon(QWidget* window);

class KORVANEApp : public QWidget, public RunView, public MetronomeView {
  Q_OBJECT

 public:
  explicit KORVANEApp(AppEnvironment env = AppEnvironment());
  ~KORVANEApp() override;

  RunController& controller() { return _ctl; }
  const RunController& controller() const { return _ctl; }
  // The record the settings window edits; the controller's.
  const Config& config() const { return _ctl.config(); }
  Config& config() { return _ctl.config(); }
  const RunEnvironment& environment() const { return _ctl.environment(); }
  bool running() const { return _ctl.running(); }
  QString status_line() const { return _status_var->text(); }
  bool poll_resting() const { return _poll.resting(); }

  // One pass of the poll loop: the controller's, then the meters.
  void _poll_ui();
  void _on_close();
  void _open_about();
  void _open_donate();

  // The settings window ("⚙"): one at a time.
  void _open_settings();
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
  // A later launch handed over to this one: the window comes up in front, from the tray or
  // minimised too. False once the program is closing.
  bool bring_to_front();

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
  QLabel* _link_lbl = nullptr;          // "Link: 1 peer" in the status bar, while Link is enabled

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
  void _update_preset_buttons();
  std::vector<std::pair<std::string, QPushButton*>> _preset_btns;  // name -> button, in order

  // Target dots (the " Targets " panel): one per target label; send and TCP reports find their
  // dot by label.
  void _refresh_dots(const json::Array& targets);
  const std::map<std::string, TargetDot*>& target_dots() const { return _target_dots; }

 signals:
  // Emitted just before the "Audio error" box opens (tests watch it).
  void audio_error_shown(const QString& message);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // The operator's keys: T, R, L and 1 to 9 (korvane_app_keys.cpp).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Layout (korvane_app_layout.cpp).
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
  static void _style_button(QPushButton* b, const QString& bg, const QString& fg);

  // Whether the level meter drew nothing new.
  bool _update_vu();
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

  // RunView and MetronomeView (korvane_app_views.cpp): the controller's, and a test's that shows
  // a look without a run.
 public:
  void show_bpm_text(const std::string& text) override;
  void show_lock_button(const LockLook& look) override;
  void show_multiplier_buttons(const ButtonColours& colours) override;
  void show_status(const std::string& text) override;
  void show_title(const std::string& text) override;
  void show_running(bool running) override;
  void show_audio_error(const std::string& message) override;
  void flash_target(const std::string& label) override;
  void mark_target(const std::string& label, bool has_error) override;
  void clear_target_marks() override;
  void tcp_status_changed(const std::string& label, bool connected) override;
  void show_link(const std::string& text) override;
  void rebuild_from_settings() override;
  void show_active_preset(const std::string& name) override;
  void wake() override;
  void draw_beat_wheel(const std::vector<WheelItem>& items) override;
  void lay_out_bar(const std::vector<BarSegment>& segments) override;
  void colour_bar(const BarColours& colours) override;

 private:
  const bool _HAS_ICON;
  std::function<bool()> _tray_available;

  // The icon file of this run (written at construction, deleted by _on_close) and tray mode.
  std::optional<std::filesystem::path> _ico_tmp_path;
  QPointer<QSystemTrayIcon> _tray_icon;
  QPointer<QMenu> _tray_menu;
  bool _unmap_bound = false;  // minimising goes to the tray, when there is one
  QPoint _pos_before_tray;    // where the client area was when the window went to the tray

  // Of two targets with the same label only the later is here; both are on screen.
  std::map<std::string, TargetDot*> _target_dots;

  // Level meter peaks, cleared by STOP, and its buffers, kept between poll passes.
  std::vector<double> _peak_levels;
  LevelMeterPass _vu_pass;

  QPointer<SettingsWindow> _settings_win;
  bool _closing = false;

  PollLoop _poll{this, RunController::POLL_MS, [this] { _poll_ui(); }};
  QtUiTimers _qt_timers{this};
  RunController _ctl;  // after the timers it runs on
};

}  // namespace korvane
