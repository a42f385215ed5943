#include "ui/korvane_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QUrl>

#include "ui/about_box.h"
#include "ui/credits.h"
#include "ui/icon.h"
#include "ui/icon_file.h"
#include "ui/platform_shell.h"
#include "ui/scrolling_rows.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace korvane {
namespace {

// The window icon needs a working drawing.
bool icon_drawing_works() {
  return !icon::make(64).isNull();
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
    : QWidget(nullptr),
      _HAS_ICON(icon_drawing_works()),
      _tray_available(env.tray_available),
      _ctl(static_cast<RunEnvironment&&>(env), env.timers ? *env.timers : _qt_timers,
           static_cast<RunView&>(*this), static_cast<MetronomeView&>(*this)) {
  // Before the first window exists, so the taskbar groups the program under its own identity.
  set_app_user_model_id(APP_USER_MODEL_ID);
  setWindowTitle(QStringLiteral("KORVANE  v") + QString::fromUtf8(VERSION));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::DARK_BG));
  setPalette(p);

  _build_ui();
  _vu_canvas->set_pacer(&_poll.pacer());
  _beat_canvas->set_pacer(&_poll.pacer());
  _algo_monitor->set_pacer(&_poll.pacer());
  // Runs on the putting thread; the window clears it before it goes.
  _ctl.ui_queue()->set_waker([this] { _poll.wake_from_any_thread(); });
  _ctl.ui_queue()->set_hurrier([this] { _poll.hurry_from_any_thread(); });
  _apply_window_icon();
  _unmap_bound = _HAS_ICON;
  _watch_blocked_close_requests();
  _init_keyboard();
  // The window itself holds the keyboard focus, so none of its buttons has it when the window
  // comes up or after a click on the window (a Space would press it); Tab still reaches them.
  setFocusPolicy(Qt::ClickFocus);
  setFocus(Qt::OtherFocusReason);

  _ctl.lay_out_bar(_bar_canvas->width(), _bar_canvas->height());
  _refresh_dots(config().targets);
  // The window takes the size its rows ask for, within the screen, and cannot be resized.
  _rows_area->fit_window();
  _ctl.begin();
  _poll_ui();
}

KORVANEApp::~KORVANEApp() {
  _ctl.ui_queue()->set_waker(nullptr);  // the queue may outlive the window
  _ctl.ui_queue()->set_hurrier(nullptr);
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
  _settings_win = new SettingsWindow(this, _ctl.tcp_status());
}

SettingsWindow* KORVANEApp::settings_window() const {
  return _settings_win;
}

void KORVANEApp::_open_donate() {
  // Hands the address to the desktop's browser and returns at once.
  QDesktopServices::openUrl(QUrl(credits::donate_url()));
}

// ---------------------------------------------------------------------------------------------
// Poll loop

void KORVANEApp::_poll_ui() {
  if (_closing) return;
  _poll.begin_pass();
  _ctl.poll(_ctl.environment().clock());
  // A handled "error" waits in its box, in which the window may have been closed.
  if (_closing) return;
  const bool vu_unchanged = _update_vu();
  _update_algo_monitor();
  const bool rest =
      vu_unchanged && _algo_monitor->unchanged() && _ctl.idle(_ctl.environment().clock());
  _poll.end_pass(rest, _ctl.ui_queue()->size());
}

bool KORVANEApp::_update_vu() {
  // Into buffers kept between passes; a pass that would draw what is shown draws nothing.
  _ctl.monitor()->current_levels.load_into(_vu_pass.levels);
  if (!_vu_pass.redraw(_peak_levels, _vu_canvas->width(), _vu_canvas->height())) return true;
  const LevelMeterFrame& f = _vu_pass.frame;
  // The window grows or shrinks with the number of channels; the readout is as high as the bars.
  if (_vu_canvas->height() != f.required_height) {
    _vu_canvas->setFixedHeight(f.required_height);
    _vu_db_label->setFixedHeight(f.required_height);
  }
  if (!f.drawn) return false;
  _vu_canvas->set_items(f.items);
  if (f.readout &&
      QAnyStringView::compare(_vu_db_label->text(), QUtf8StringView(*f.readout)) != 0) {
    _poll.pacer().set_text(_vu_db_label, QString::fromUtf8(f.readout->c_str()));
  }
  return false;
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
// Shutdown

void KORVANEApp::_on_close() {
  if (_closing) return;
  _closing = true;
  _poll.close();
  _stop_tray_icon();
  _tray_icon = nullptr;
  _tray_menu = nullptr;
  // The settings are written first: nothing after this point (the audio library's shutdown
  // included) can lose them. STOP leaves the record as it is. When it cannot be written, exit
  // goes on: there is nobody left to tell.
  _ctl.shut_down();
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
