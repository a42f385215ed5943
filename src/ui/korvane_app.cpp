#include "ui/korvane_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ui/about_box.h"
#include "ui/clickable_label.h"
#include "ui/credits.h"
#include "ui/elided_label.h"
#include "ui/flow_layout.h"
#include "ui/icon.h"
#include "ui/icon_file.h"
#include "ui/live_label.h"
#include "ui/platform_shell.h"
#include "ui/readout_label.h"
#include "ui/scrolling_rows.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace korvane {
namespace {

// Whole-number settings become ints by truncation; out-of-range values saturate instead of
// wrapping, so a hand-edited 1e30 cannot turn into a negative buffer.
int to_int(const Number& n) {
  return static_cast<int>(std::clamp<std::int64_t>(n.as_int(), INT_MIN, INT_MAX));
}

QString from_view(std::string_view v) {
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

const QString STATUS_RUNNING = from_view(STATUS_LISTENING);
const QString STATUS_STOPPED = QStringLiteral("Stopped.");
const QString BPM_IDLE = from_view(BPM_TEXT_IDLE);
const QString DB_IDLE = QString::fromUtf8(LevelMeter::IDLE_READOUT);
constexpr int BAR_HEIGHT_PX = 20;  // the bar indicator's row, beat number included
constexpr int DOT_ROW_GAP_PX = 4;  // between rows of target dots

QFrame* make_panel(QWidget* parent, const char* bg) {
  auto* f = new QFrame(parent);
  f->setAutoFillBackground(true);
  QPalette p = f->palette();
  p.setColor(QPalette::Window, QColor(bg));
  f->setPalette(p);
  return f;
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* fg,
                   const char* bg) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(fg, bg));
  return l;
}

// A titled frame on a PANEL_BG panel of its own, so that the band of the title above the border
// is PANEL_BG too (a group box paints only inside its border); the title's own background hides
// the border line behind the text. Returns the frame; its panel is what goes into the window.
QGroupBox* make_titled_frame(QWidget* parent, const QString& title) {
  QFrame* panel = make_panel(parent, theme::PANEL_BG);
  auto* fill = new QVBoxLayout(panel);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* g = new QGroupBox(title, panel);
  g->setFont(theme::font_label());
  g->setStyleSheet(QStringLiteral("QGroupBox { background: %1; border: 1px solid %2; margin-top: "
                                  "8px; } QGroupBox::title { color: %3; background: %1; "
                                  "subcontrol-origin: margin; left: 8px; padding: 0px; }")
                       .arg(theme::PANEL_BG, theme::ACCENT2, theme::FG_DIM));
  fill->addWidget(g);
  return g;
}

// The window icon needs a working drawing; tray mode needs that and a tray to show it in.
bool icon_drawing_works() {
  return !icon::make(64).isNull();
}

bool tray_present(const AppEnvironment& env) {
  return env.tray_available ? env.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
}

QString path_text(const std::filesystem::path& p) {
  return QString::fromStdU16String(p.u16string());
}

// The icon in the file; null when the file cannot be read (deleted, not an icon).
QIcon icon_from_file(const std::filesystem::path& p) {
  QIcon icon(path_text(p));
  return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

}  // namespace

KORVANEApp::KORVANEApp(AppEnvironment env)
    : QWidget(nullptr), _env(std::move(env)), _HAS_ICON(icon_drawing_works()) {
  // Before the first window exists, so the taskbar groups the program under its own identity.
  set_app_user_model_id(APP_USER_MODEL_ID);
  setWindowTitle(QStringLiteral("KORVANE  v") + QString::fromUtf8(VERSION));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::DARK_BG));
  setPalette(p);

  LoadReport load_report;
  _cfg = load_config(_env.paths, &load_report);
  if (!_env.loopback) {
    try {
      _env.loopback = platform_loopback_capture();
    } catch (const std::exception&) {
      _env.loopback = nullptr;  // no loopback facility: the device check falls back to input
    }
  }

  _status_clear_id = new QTimer(this);
  _status_clear_id->setSingleShot(true);
  // A coarse timer may clear a 2 s message 100 ms early.
  _status_clear_id->setTimerType(Qt::PreciseTimer);
  connect(_status_clear_id, &QTimer::timeout, this, &KORVANEApp::_clear_transient_status);
  _poll_timer = new QTimer(this);
  _poll_timer->setSingleShot(true);
  _poll_timer->setTimerType(Qt::PreciseTimer);
  connect(_poll_timer, &QTimer::timeout, this, &KORVANEApp::_poll_ui);

  _build_ui();
  _init_poll_pacing();
  _apply_window_icon();
  _unmap_bound = _HAS_ICON;
  _watch_blocked_close_requests();
  _init_keyboard();
  // The window itself holds the keyboard focus, so none of its buttons has it when the window
  // comes up or after a click on the window (a Space would press it); Tab still reaches them.
  setFocusPolicy(Qt::ClickFocus);
  setFocus(Qt::OtherFocusReason);

  TempoInputs tempo_in;
  tempo_in.clock = _env.clock;
  tempo_in.settings = [this] {
    return OverrideSettings{_cfg.multiplier_override_secs.as_double(),
                            _cfg.tap_override_secs.as_double(),
                            _cfg.lock_override_secs.as_double()};
  };
  tempo_in.auto_locked = [this] { return _monitor->auto_locked.load(); };
  tempo_in.acf_conf = [this] { return _monitor->acf_conf.load(); };
  _tempo = std::make_unique<TempoControl>(_timers, _output, static_cast<TempoView&>(*this),
                                          std::move(tempo_in));
  MetronomeInputs metro_in;
  metro_in.clock = _env.clock;
  metro_in.running = [this] { return _running; };
  metro_in.period_ms = [this] { return _tempo->_metro_period_ms; };
  _metro = std::make_unique<Metronome>(_timers, _output, static_cast<MetronomeView&>(*this),
                                       std::move(metro_in));
  _metro->_update_beat_wheel();
  _metro->_draw_bar_segments(_bar_canvas->width(), _bar_canvas->height());

  _validate_saved_device();
  _refresh_dots(_cfg.targets);
  // The window takes the size its rows ask for, within the screen, and cannot be resized.
  _rows_area->fit_window();
  _poll_ui();
  _tempo->_blink_tick();
  // A settings file that could not be used is said once, for a few seconds.
  if (const std::string notice = load_report.status_text(); !notice.empty()) {
    _startup_notice = QString::fromStdString(notice);
    _set_status_transient(_startup_notice, STARTUP_NOTICE_MS);
  }

  if (_cfg.autostart) {
    _autostart_timer = new QTimer(this);
    _autostart_timer->setSingleShot(true);
    connect(_autostart_timer, &QTimer::timeout, this, [this] {
      // The operator may have started a run by hand within the first 300 ms.
      if (!_running && !_closing) _start();
    });
    _autostart_timer->start(AUTOSTART_MS);
  }
}

KORVANEApp::~KORVANEApp() {
  _ui_queue->set_waker(nullptr);  // the queue may outlive the window
  // The metronome and tempo control cancel their timers before the timer service goes.
  _metro.reset();
  _tempo.reset();
  if (_engine) _engine->stop_in_background();
  if (_run) _run->active.store(false);
}

// ---------------------------------------------------------------------------------------------
// Layout

void KORVANEApp::_style_button(QPushButton* b, const QString& bg, const QString& fg) {
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %3; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(bg, fg, b->property("korvane_padding").toString(), theme::FG_DIM));
}

void KORVANEApp::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The credit bar is built first because it creates the status text the top bar shows; it is
  // placed last so it sits at the bottom edge.
  _build_status_bar(nullptr);
  _build_top_bar(root);
  // The rows below the top bar scroll on a screen too small for the window; START/STOP stays.
  _rows_area = new ScrollingRows(this);
  QBoxLayout* rows = _rows_area->rows();
  _build_vu_meter(rows);
  _build_display(rows);
  _build_bar_indicator(rows);
  _build_bpm_controls(rows);
  _build_preset_bar(rows);
  _build_algo_monitor(rows);
  _build_dots_panel(rows);
  _build_status_bar(rows);
  root->addWidget(_rows_area);
}

namespace {

QPushButton* make_button(QWidget* parent, const QString& text, int pad_x, int pad_y) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // A click leaves the keyboard focus where it was, so a stray Space cannot press the button
  // again (STOP in the middle of a show); Tab still reaches every button.
  b->setFocusPolicy(Qt::TabFocus);
  b->setFont(theme::font_head());
  b->setProperty("korvane_padding", QStringLiteral("%1px %2px").arg(pad_y).arg(pad_x));
  return b;
}

QHBoxLayout* row_in(QWidget* panel, int l, int t, int r, int b) {
  auto* h = new QHBoxLayout(panel);
  h->setContentsMargins(l, t, r, b);
  h->setSpacing(0);
  return h;
}

void add_row(QBoxLayout* root, QWidget* w, int margin_x, int top, int bottom) {
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(margin_x, top, margin_x, bottom);
  wrap->addWidget(w);
  root->addLayout(wrap);
}

}  // namespace

void KORVANEApp::_build_status_bar(QBoxLayout* root) {
  if (!root) {
    // A long message (a failure's reason) is elided rather than widening the fixed-size window.
    _status_var = new ElidedLabel(QStringLiteral("Ready."), STATUS_RUNNING);
    _status_var->setFont(theme::font_label());
    _status_var->setStyleSheet(
        QStringLiteral("color: %1; background: %2;").arg(theme::FG_DIM, theme::DARK_BG));
    _status_var->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return;
  }
  auto* panel = make_panel(this, theme::DARK_BG);
  auto* h = row_in(panel, 0, 0, 0, 0);
  const QString maker =
      credits::maker_line() + QStringLiteral("  \u2022  Brought to you free  \u2022  ");
  struct Part {
    QString text;
    const char* fg;
  };
  for (const Part& part :
       {Part{QStringLiteral("KORVANE made with "), theme::FG_DIM},
        Part{QStringLiteral("\u2764"), theme::ACCENT}, Part{maker, theme::FG_DIM},
        Part{QStringLiteral("\u2615  Buy me a coffee (or beer \U0001F37A)"), theme::GREEN}}) {
    auto* l = new ClickableLabel(part.text, panel, [this] { _open_donate(); });
    l->setFont(theme::font_label());
    l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(part.fg, theme::DARK_BG));
    h->addWidget(l);
  }
  h->addStretch(1);
  _link_lbl = new QLabel(panel);
  _link_lbl->setFont(theme::font_label());
  _link_lbl->setStyleSheet(
      QStringLiteral("color: %1; background: %2;").arg(theme::FG_DIM, theme::DARK_BG));
  _link_lbl->hide();
  h->addWidget(_link_lbl);
  add_row(root, panel, 12, 0, 6);
}

void KORVANEApp::_build_top_bar(QBoxLayout* root) {
  auto* panel = make_panel(this, theme::DARK_BG);
  auto* h = row_in(panel, 0, 8, 0, 8);
  auto* about = make_button(panel, QStringLiteral("?"), 10, 4);
  _style_button(about, theme::ACCENT2, theme::FG);
  connect(about, &QPushButton::clicked, this, &KORVANEApp::_open_about);
  h->addWidget(about);
  h->addSpacing(4);
  _btn_settings = make_button(panel, QStringLiteral("\u2699"), 10, 4);
  _style_button(_btn_settings, theme::ACCENT2, theme::FG);
  connect(_btn_settings, &QPushButton::clicked, this, &KORVANEApp::_open_settings);
  h->addWidget(_btn_settings);
  h->addSpacing(12);
  _status_var->setParent(panel);
  h->addWidget(_status_var, 1);
  h->addSpacing(8);
  _btn_resync = make_button(panel, QStringLiteral("\u27f3  RESYNC"), 12, 4);
  _style_button(_btn_resync, theme::ACCENT2, theme::FG);
  _btn_resync->setEnabled(false);
  connect(_btn_resync, &QPushButton::clicked, this, [this] { _metro->_resync(); });
  h->addWidget(_btn_resync);
  h->addSpacing(8);
  _btn_start = make_button(panel, QStringLiteral("\u25b6  START"), 16, 4);
  _style_button(_btn_start, theme::GREEN, theme::DARK_BG);
  connect(_btn_start, &QPushButton::clicked, this, &KORVANEApp::_toggle);
  h->addWidget(_btn_start);
  add_row(root, panel, 12, 0, 0);
}

void KORVANEApp::_build_vu_meter(QBoxLayout* root) {
  auto* panel = make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, 12, 6, 12, 6);
  h->addSpacing(4);
  _vu_canvas = new MeterCanvas(panel, theme::DARK_BG, theme::ACCENT2);
  _vu_canvas->setFixedHeight(16);
  h->addWidget(_vu_canvas, 1);
  h->addSpacing(8);
  _vu_db_label = new ReadoutLabel(DB_IDLE, panel);
  _vu_db_label->setTextFormat(Qt::PlainText);  // a reading is never rich text
  _vu_db_label->setFont(theme::font_mono());
  live_label::set_colours(_vu_db_label, QColor(theme::FG_DIM), QColor(theme::PANEL_BG));
  _vu_db_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // As wide as the widest reading ("-99.9 dB"; the meter never shows a longer one), so that no
  // reading loses its sign, even in a fallback font whose signs are wider than its digits.
  // Fixed in both directions, as high as the meter: a new reading never relayouts the window.
  const QFontMetrics fm(theme::font_mono());
  int readout_w = fm.horizontalAdvance('0') * LevelMeter::READOUT_CHARS;
  for (const char* widest : {"-88.8 dB", LevelMeter::LOUDEST_READOUT, LevelMeter::IDLE_READOUT}) {
    readout_w = std::max(readout_w, fm.horizontalAdvance(QString::fromUtf8(widest)));
  }
  _vu_db_label->setFixedSize(readout_w, _vu_canvas->height());
  h->addWidget(_vu_db_label);
  add_row(root, panel, 12, 0, 6);
}

void KORVANEApp::_build_display(QBoxLayout* root) {
  auto* panel = make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, 0, 16, 0, 16);
  h->addSpacing(24);
  _lbl_bpm = new QLabel(BPM_IDLE, panel);
  _lbl_bpm->setFont(theme::font_big());
  live_label::set_colours(_lbl_bpm, QColor(theme::FG), QColor(theme::PANEL_BG));
  live_label::fit(_lbl_bpm);  // the window relayouts only when the BPM's width changes
  h->addWidget(_lbl_bpm);
  h->addSpacing(24);
  auto* unit =
      make_label(panel, QStringLiteral("BPM"), theme::font_unit(), theme::FG_DIM, theme::PANEL_BG);
  // At the bottom of the row, 16 px above and below it (the row's inset comes on top).
  auto* unit_box = new QVBoxLayout();
  unit_box->setContentsMargins(0, 16, 0, 16);
  unit_box->addStretch(1);
  unit_box->addWidget(unit);
  h->addLayout(unit_box);
  h->addStretch(1);
  h->addSpacing(24);
  _beat_canvas = new BeatWheelCanvas(panel, [this] {
    if (_metro) _metro->_toggle_beat_widget();
  });
  h->addWidget(_beat_canvas);
  h->addSpacing(24);
  add_row(root, panel, 12, 0, 8);
}

void KORVANEApp::_build_bar_indicator(QBoxLayout* root) {
  auto* panel = make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, 12, 4, 12, 4);
  _beat_num_label = new QLabel(QStringLiteral("1"), panel);
  _beat_num_label->setFont(theme::font_head());
  // Recoloured on every beat: through its palette, not its style sheet.
  live_label::set_colours(_beat_num_label, QColor(theme::FG_DIM), QColor(theme::PANEL_BG));
  _beat_num_label->setFixedSize(QFontMetrics(theme::font_head()).horizontalAdvance('0') * 3,
                                BAR_HEIGHT_PX);
  h->addWidget(_beat_num_label);
  h->addSpacing(4);
  _bar_canvas = new BarCanvas(panel, [this](int w, int bar_h) {
    if (_metro) _metro->_draw_bar_segments(w, bar_h);
  });
  _bar_canvas->setFixedHeight(BAR_HEIGHT_PX);
  h->addWidget(_bar_canvas, 1);
  add_row(root, panel, 12, 0, 4);
}

void KORVANEApp::_build_bpm_controls(QBoxLayout* root) {
  auto* panel = make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, 12, 6, 12, 6);
  _btn_lock = make_button(panel, QStringLiteral("\U0001F513 LOCK"), 12, 3);
  _style_button(_btn_lock, theme::ACCENT2, theme::FG);
  connect(_btn_lock, &QPushButton::clicked, this, [this] {
    _tempo->_toggle_lock();
    _report_tracker_state();
  });
  h->addWidget(_btn_lock);
  h->addSpacing(8);
  _btn_tap = make_button(panel, QStringLiteral("TAP"), 20, 3);
  _style_button(_btn_tap, theme::ACCENT2, theme::FG);
  connect(_btn_tap, &QPushButton::clicked, this, [this] {
    _tempo->_tap();
    _report_tracker_state();
  });
  h->addWidget(_btn_tap, 1);
  h->addSpacing(8);
  _btn_mul2 = make_button(panel, QStringLiteral("\u00d72"), 12, 3);
  _style_button(_btn_mul2, theme::ACCENT2, theme::FG);
  connect(_btn_mul2, &QPushButton::clicked, this, [this] { _tempo->_bpm_mul2(); });
  h->addWidget(_btn_mul2);
  h->addSpacing(8);
  _btn_div2 = make_button(panel, QStringLiteral("\u00f72"), 12, 3);
  _style_button(_btn_div2, theme::ACCENT2, theme::FG);
  connect(_btn_div2, &QPushButton::clicked, this, [this] { _tempo->_bpm_div2(); });
  h->addWidget(_btn_div2);
  add_row(root, panel, 12, 0, 4);
}

void KORVANEApp::_build_preset_bar(QBoxLayout* root) {
  _preset_bar_frame = make_panel(this, theme::PANEL_BG);
  _preset_btns.clear();
  _fill_preset_bar();  // gives the panel its grid and its insets
  add_row(root, _preset_bar_frame, 12, 0, 4);
}

void KORVANEApp::_build_algo_monitor(QBoxLayout* root) {
  _algo_frame = make_titled_frame(this, QStringLiteral(" Engine "));
  auto* v = new QVBoxLayout(_algo_frame);
  v->setContentsMargins(6, 12, 6, 4);
  _algo_monitor = new AlgoMonitor(_algo_frame);
  v->addWidget(_algo_monitor);
  add_row(root, _algo_frame->parentWidget(), 12, 0, 6);
}

void KORVANEApp::_build_dots_panel(QBoxLayout* root) {
  _dots_frame = make_titled_frame(this, QStringLiteral(" Targets "));
  // The dots wrap onto more rows instead of widening the window (16 px after each dot).
  auto* h = new FlowLayout(_dots_frame, 16, DOT_ROW_GAP_PX);
  h->setContentsMargins(12, 16, 12, 8);
  add_row(root, _dots_frame->parentWidget(), 12, 0, 4);
}

void KORVANEApp::_open_about() {
  AboutBox box(this, [this] { _open_donate(); });
  box.centre_over(this);
  box.exec();
}

void KORVANEApp::_open_settings() {
  // A window that Save or Cancel has just hidden waits for its deferred deletion.
  if (_settings_win && !_settings_win->isHidden()) {
    _settings_win->raise();
    _settings_win->activateWindow();
    _settings_win->setFocus(Qt::ActiveWindowFocusReason);
    return;
  }
  _settings_win = new SettingsWindow(this, _tcp_status);
}

SettingsWindow* KORVANEApp::settings_window() const {
  return _settings_win;
}

void KORVANEApp::on_settings_changed() {
  _refresh_dots(_cfg.targets);
  _fill_preset_bar();
  _wake_poll();
}

void KORVANEApp::_open_donate() {
  // Hands the address to the desktop's browser and returns at once.
  QDesktopServices::openUrl(QUrl(credits::donate_url()));
}

// ---------------------------------------------------------------------------------------------
// Status line

bool KORVANEApp::status_timer_pending() const {
  return _status_clear_id->isActive();
}

void KORVANEApp::_set_status(const QString& text) {
  _status_var->setText(text);
}

void KORVANEApp::_set_status_transient(const QString& msg, int ms) {
  _status_clear_id->stop();
  _set_status(msg);
  _status_clear_id->start(std::max(0, ms));
}

void KORVANEApp::_clear_transient_status() {
  _status_clear_id->stop();
  _set_status(_running ? STATUS_RUNNING : STATUS_STOPPED);
}

// ---------------------------------------------------------------------------------------------
// Saved input check

void KORVANEApp::_validate_saved_device() {
  if (_cfg.audio_loopback) {
    const std::optional<std::vector<LoopbackEndpoint>> endpoints =
        _env.loopback ? _env.loopback->list_endpoints_if_answered() : std::nullopt;
    if (!endpoints) {
      // Nobody could be asked (at login the sound server may come up after the program): the
      // choice stays, and START finds the endpoint once the server is there.
      _startup_notice =
          QStringLiteral("Sound server not answering \u2014 keeping loopback \u201c") +
          QString::fromStdString(_cfg.audio_device_name) + QStringLiteral("\u201d");
      _set_status_transient(_startup_notice, STARTUP_NOTICE_MS);
      return;
    }
    for (const LoopbackEndpoint& ep : *endpoints) {
      if (ep.is_loopback && ep.name == _cfg.audio_device_name) return;
    }
    _cfg.audio_loopback = false;
    _cfg.audio_device_index.reset();
    _cfg.audio_device_name.clear();
    return;
  }
  std::vector<AudioDeviceInfo> devices;
  try {
    devices = _env.list_devices();
  } catch (const std::exception&) {
    _cfg.audio_device_index.reset();
    return;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].max_input_channels > 0 && devices[i].name == _cfg.audio_device_name) {
      _cfg.audio_device_index = Number::whole(static_cast<std::int64_t>(i));
      return;
    }
  }
  // The saved name matches no input: the saved index would now open whatever device took its
  // place, so fall back to the default input instead.
  _cfg.audio_device_index.reset();
}

// ---------------------------------------------------------------------------------------------
// START / STOP

void KORVANEApp::_toggle() {
  if (_running) {
    _stop();
  } else {
    _start();
  }
}

void KORVANEApp::_start() {
  // A settings file that cannot be written (read-only folder, full disk) must not keep the show
  // from starting: the run goes ahead with the record in memory, the operator is told, and the
  // exit save tries again.
  QString save_failure;
  try {
    save_config(_cfg, _env.paths);
  } catch (const std::exception& e) {
    save_failure = QStringLiteral("Cannot save settings: ") + QString::fromUtf8(e.what());
  }

  // The old sender goes only now, so its reconnections and a tap while stopped kept working.
  _make_sender();
  _run_cfg = _cfg;

  std::optional<int> device_index;
  if (_cfg.audio_device_index) device_index = to_int(*_cfg.audio_device_index);
  const int buffer_size = to_int(_cfg.buffer_size);
  _run = std::make_shared<RunToken>();
  EngineCallbacks callbacks = make_engine_callbacks(_ui_queue, _monitor, _run, _env.clock,
                                                    _cfg.auto_lock_confidence.as_double());
  _engine = std::make_unique<BPMEngine>(
      EngineParams{device_index, buffer_size, buffer_size / 2, to_int(_cfg.smoothing),
                   TempoPreset{_cfg.min_bpm.as_double(), _cfg.max_bpm.as_double(),
                               _cfg.prior_bpm.as_double(), _cfg.mul2_gate.as_double(),
                               _cfg.div2_gate.as_double()},
                   _cfg.audio_loopback,
                   _cfg.audio_loopback ? _cfg.audio_device_name : std::string()},
      std::move(callbacks), _env.clock, _env.loopback);
  _engine->start();
  _running = true;
  _report_tracker_state();
  if (_cfg.link_enabled.value_or(false)) _link.enable();
  _update_link_label();

  _btn_start->setText(QStringLiteral("\u25a0  STOP"));
  _style_button(_btn_start, theme::ACCENT, theme::DARK_BG);
  _btn_resync->setEnabled(true);
  _set_status(STATUS_RUNNING);
  _update_tray_title(STATUS_RUNNING);
  if (!save_failure.isEmpty()) {
    _set_status_transient(save_failure, STATUS_TRANSIENT_MS);
  } else if (_status_clear_id->isActive() && _status_var->text() == _startup_notice) {
    // An early START (autostart) keeps the start-up notice up for the rest of its time.
    _set_status_transient(_startup_notice, _status_clear_id->remainingTime());
  }
  _start_midi_clock();
  _wake_poll();
}

void KORVANEApp::_stop() {
  _metro->cancel_tick();
  if (_midi_clock) _midi_clock->run_stopped();
  _link.disable();
  _update_link_label();
  // The capture thread closes its stream on its own, however long the audio system takes; the
  // next START's capture waits for it on its own thread, so the window never does.
  if (_engine) {
    _engine->stop_in_background();
    _engine.reset();
  }
  // A capture thread that outlived the bounded wait may still report; its run is over. Dropping
  // the run drops its ring: the tempo, onsets and beat phases it queued are never handled.
  if (_run) _run->active.store(false);
  _run.reset();
  _running = false;

  // The ended run's monitor data is dropped whole; a lingering thread keeps only its own copy.
  _monitor = std::make_shared<MonitorData>();
  _peak_levels.clear();

  // Period, taps, hold, lock, send bookkeeping, the LOCK look and "--.-"; the multiplier stays.
  _tempo->reset_for_stop();
  _report_tracker_state();
  for (auto& [label, dot] : _target_dots) dot->set_error(false);

  _btn_start->setText(QStringLiteral("\u25b6  START"));
  _style_button(_btn_start, theme::GREEN, theme::DARK_BG);
  _btn_resync->setEnabled(false);
  _metro->reset_for_stop();  // idle wheel, idle bar
  _vu_db_label->setText(DB_IDLE);
  _set_status(STATUS_STOPPED);
  _update_tray_title(QStringLiteral("Ready"));
}

// ---------------------------------------------------------------------------------------------
// Poll loop

void KORVANEApp::_poll_ui() {
  if (_closing) return;
  _in_poll_pass = true;
  _pacer.begin_pass();
  // Both queues until neither holds anything: events put while the pass drains (a send report
  // from a handled "bpm") are handled in the same pass. The ring is looked up through `_run` for
  // every event, so once a handled "error" has stopped the run its ring is never drained again.
  for (bool took = true; took;) {
    took = false;
    while (_run) {
      const std::optional<EngineEvent> e = _run->engine_events.try_pop();
      if (!e) break;
      took = true;
      _handle_event(to_ui_event(*e));
      if (_closing) return;
    }
    while (auto e = _ui_queue->try_get()) {
      took = true;
      _handle_event(*e);
      if (_closing) return;
    }
  }
  if (_sender) _sender->tick();
  _update_vu();
  _update_algo_monitor();
  _tempo->_update_auto_lock_btn();
  _report_tracker_state();  // deadlines and the auto-lock change without an operation
  _metro->_update_beat_wheel();
  _update_link_label();
  _check_midi_clock();
  _end_poll_pass();
}

void KORVANEApp::_update_link_label() {
  // Link's thread only stores the count; it is read here, on the UI thread.
  _link_lbl->setVisible(_link.enabled());
  if (!_link.enabled()) return;
  const QString text = QString::fromStdString(link_peers_text(_link.peers()));
  if (_link_lbl->text() != text) _link_lbl->setText(text);
}

void KORVANEApp::_update_vu() {
  // Into buffers kept between passes; a pass that would draw what is shown draws nothing.
  _monitor->current_levels.load_into(_vu_pass.levels);
  _vu_unchanged = !_vu_pass.redraw(_peak_levels, _vu_canvas->width(), _vu_canvas->height());
  if (_vu_unchanged) return;
  const LevelMeterFrame& f = _vu_pass.frame;
  // The window grows or shrinks with the number of channels; the readout is as high as the bars.
  if (_vu_canvas->height() != f.required_height) {
    _vu_canvas->setFixedHeight(f.required_height);
    _vu_db_label->setFixedHeight(f.required_height);
  }
  if (!f.drawn) return;
  _vu_canvas->set_items(f.items);
  if (f.readout &&
      QAnyStringView::compare(_vu_db_label->text(), QUtf8StringView(*f.readout)) != 0) {
    _pacer.set_text(_vu_db_label, QString::fromUtf8(f.readout->c_str()));
  }
}

void KORVANEApp::_handle_event(const UiEvent& e) {
  if (const auto* bpm = std::get_if<BpmEvent>(&e)) {
    _tempo->_on_bpm_update(bpm->bpm);
    if (_sender && _running) _sender->send_confidence(bpm->conf);
    // The factor as the gate left it (an expiry may have reset it).
    _update_tray_title(
        QString::fromStdString(TempoControl::bpm_text(bpm->bpm * _tempo->_bpm_factor)) +
        QStringLiteral(" BPM"));
  } else if (std::holds_alternative<OnsetEvent>(e)) {
    if (_tempo->_metro_period_ms <= 0) _metro->_flash_beat();
  } else if (const auto* phase = std::get_if<BeatPhaseEvent>(&e)) {
    _metro->_phase_correct(phase->beat_abs);
  } else if (const auto* send = std::get_if<TargetSendEvent>(&e)) {
    _flash_target_dot(send->label);
  } else if (const auto* tcp = std::get_if<TcpStatusEvent>(&e)) {
    _set_target_error(tcp->label, !tcp->connected);
    _tcp_status[tcp->label] = tcp->connected;
    if (_settings_win) _settings_win->update_tcp_status(tcp->label, tcp->connected);
  } else if (const auto* err = std::get_if<ErrorEvent>(&e)) {
    // Stopped: the failure of the run that just ended is still said. Running: only the current
    // run's own failure counts.
    if (_run && err->run.lock() != _run) return;
    _stop();
    _show_audio_error(QString::fromStdString(err->message));
  }
}

void KORVANEApp::_show_audio_error(const QString& message) {
  emit audio_error_shown(message);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Audio error"), message, QMessageBox::Ok,
                  this);
  box.setWindowModality(Qt::WindowModal);  // the tray icon stays usable
  box.exec();
}

// ---------------------------------------------------------------------------------------------
// Window icon

void KORVANEApp::_apply_window_icon() {
  if (!_HAS_ICON) return;
  try {
    const QByteArray bytes = icon::make_ico_bytes();
    if (bytes.isEmpty()) return;
    _ico_tmp_path = write_icon_file(bytes);
    if (!_ico_tmp_path) return;
    if (const QIcon icon = icon_from_file(*_ico_tmp_path); !icon.isNull()) setWindowIcon(icon);
  } catch (const std::exception&) {
    // The default icon stays; nothing to report.
  }
}

void _set_icon(QWidget* window) {
  if (!window) return;
  // The window's owner chain leads to the main window; a window made without an owner finds it
  // among the top-level windows.
  const KORVANEApp* app = nullptr;
  for (QWidget* w = window; w && !app; w = w->parentWidget()) app = qobject_cast<KORVANEApp*>(w);
  if (!app) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if ((app = qobject_cast<KORVANEApp*>(w))) break;
    }
  }
  if (!app || !app->ico_tmp_path()) return;
  try {
    if (const QIcon icon = icon_from_file(*app->ico_tmp_path()); !icon.isNull()) {
      window->setWindowIcon(icon);
    }
  } catch (const std::exception&) {
    // The default icon stays.
  }
}

// ---------------------------------------------------------------------------------------------
// Tray mode. The tray icon lives on the UI thread's event loop; its menu actions are still
// handed over as zero-delay timers, so each runs after the menu has closed, in the order the
// operator chose them, never inside the menu's own signal.

QImage KORVANEApp::_make_tray_image() {
  return icon::make(64);
}

void KORVANEApp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the main window's own state changes arrive here, not those of its child widgets. The
  // change is reported before Qt is done with it (showMinimized shows the window right after),
  // so the withdrawal waits for the next turn of the event loop.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      _unmap_bound) {
    QTimer::singleShot(0, this, &KORVANEApp::_on_unmap);
  }
}

bool KORVANEApp::has_tray() const {
  return _HAS_ICON && tray_present(_env);
}

void KORVANEApp::_on_unmap() {
  if (!_unmap_bound || _tray_icon || _closing || !isMinimized()) return;
  // Without a tray now the window stays an ordinary minimised one; the next minimise asks again.
  if (!has_tray()) return;
  _unmap_bound = false;
  _go_to_tray();
}

void KORVANEApp::_go_to_tray() {
  // A window mapped again after a withdrawal is placed anew by the window manager unless it
  // asks for its place; it goes back where it was.
  _pos_before_tray = geometry().topLeft();
  hide();  // withdrawn: no window and no task-bar entry

  auto* menu = new QMenu(this);
  QAction* open = menu->addAction(QStringLiteral("Open KORVANE"));
  menu->setDefaultAction(open);
  menu->addSeparator();
  QAction* toggle = menu->addAction(QStringLiteral("Start"));
  QAction* resync = menu->addAction(QStringLiteral("Resync"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  const auto refresh = [this, toggle, resync] {
    toggle->setText(_running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    resync->setEnabled(_running);
  };
  refresh();
  connect(menu, &QMenu::aboutToShow, this, refresh);

  // A new icon for every entry; a stopped one is never shown again.
  auto* tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(_make_tray_image())), this);
  tray->setObjectName(QStringLiteral("KORVANE"));
  tray->setToolTip(QStringLiteral("KORVANE v") + QString::fromUtf8(VERSION));
  tray->setContextMenu(menu);
  connect(open, &QAction::triggered, this, [this, tray] { _tray_restore(tray); });
  connect(toggle, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, &KORVANEApp::_toggle); });
  connect(resync, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, [this] { _metro->_resync(); }); });
  connect(quit, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, &KORVANEApp::_on_close); });
  // The default item: a click on the icon (a double click starts with one).
  connect(tray, &QSystemTrayIcon::activated, this,
          [this, tray](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
              _tray_restore(tray);
            }
          });
  _tray_icon = tray;
  _tray_menu = menu;
  tray->show();
}

void KORVANEApp::_tray_restore(QSystemTrayIcon* icon) {
  // A second click, or the menu item after a click, finds the icon already stopped.
  if (!icon || icon != _tray_icon || !icon->isVisible()) return;
  _stop_tray_icon();
  QTimer::singleShot(0, this, &KORVANEApp::_show_from_tray);
}

void KORVANEApp::_show_from_tray() {
  _tray_icon = nullptr;
  _tray_menu = nullptr;
  if (_closing) return;
  // The client area's position, asked for explicitly before the window is mapped. Qt skips a
  // move to the position it already holds, which would leave the window without a position in
  // its hints, placed by the window manager as a new one; a step aside and back makes Qt send
  // it, to the still unmapped window.
  if (QWindow* w = windowHandle()) {
    w->setPosition(_pos_before_tray + QPoint(1, 0));
    w->setPosition(_pos_before_tray);
  }
  showNormal();
  raise();
  activateWindow();
  setFocus(Qt::ActiveWindowFocusReason);
  _show_dialogs_again();
  _unmap_bound = true;
}

void KORVANEApp::_stop_tray_icon() {
  // Deferred: the menu may be the sender of the action being handled.
  if (_tray_icon) {
    _tray_icon->hide();
    _tray_icon->deleteLater();
  }
  if (_tray_menu) _tray_menu->deleteLater();
}

void KORVANEApp::_update_tray_title(const QString& text) {
  if (_tray_icon) _tray_icon->setToolTip(QStringLiteral("KORVANE  \u2014  ") + text);
}

// ---------------------------------------------------------------------------------------------
// What the tempo control and the metronome show

void KORVANEApp::show_bpm_text(const std::string& text) {
  live_label::set_text_fitted(_lbl_bpm, QString::fromStdString(text));
}

void KORVANEApp::show_lock_button(const LockLook& look) {
  _btn_lock->setText(from_view(look.text));
  _style_button(_btn_lock, from_view(look.colours.bg), from_view(look.colours.fg));
}

void KORVANEApp::show_multiplier_buttons(const ButtonColours& colours) {
  _style_button(_btn_mul2, from_view(colours.bg), from_view(colours.fg));
  _style_button(_btn_div2, from_view(colours.bg), from_view(colours.fg));
}

std::string KORVANEApp::status_text() const {
  return _status_var->text().toStdString();
}

void KORVANEApp::set_status(const std::string& text) {
  _set_status(QString::fromStdString(text));
}

void KORVANEApp::set_status_transient(const std::string& text) {
  _set_status_transient(QString::fromStdString(text), STATUS_TRANSIENT_MS);
}

void KORVANEApp::draw_beat_wheel(const std::vector<WheelItem>& items) {
  _beat_canvas->set_items(items);
}

void KORVANEApp::lay_out_bar(const std::vector<BarSegment>& segments) {
  _bar_canvas->set_segments(segments);
}

void KORVANEApp::colour_bar(const BarColours& colours) {
  live_label::set_text(_beat_num_label, QString::fromStdString(colours.label_text));
  live_label::set_colour(_beat_num_label, QColor(from_view(colours.label_colour)));
  std::vector<QColor> fills;
  fills.reserve(colours.segment_fills.size());
  for (std::string_view f : colours.segment_fills) fills.emplace_back(from_view(f));
  _bar_canvas->set_fills(std::move(fills));
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void KORVANEApp::_on_close() {
  if (_closing) return;
  _closing = true;
  _poll_timer->stop();
  if (_autostart_timer) _autostart_timer->stop();
  _stop_tray_icon();
  _tray_icon = nullptr;
  _tray_menu = nullptr;
  // The settings are written first: nothing after this point (the audio library's shutdown
  // included) can lose them. STOP leaves the record as it is.
  try {
    save_config(_cfg, _env.paths);
  } catch (const std::exception&) {
    // Exit goes on: there is nobody left to tell.
  }
  _stop();
  if (_ico_tmp_path) remove_icon_file(*_ico_tmp_path);
  // Without its Save or Cancel: closing it would run Cancel, the record is already written.
  if (_settings_win) _settings_win->abandon();
  // Modal boxes (an open "Audio error") close without an answer so their nested loops end.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && w->isVisible() && w->isModal()) w->close();
  }
  hide();
  deleteLater();
}

void KORVANEApp::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

}  // namespace korvane
