// KORVANEApp: what the run controller and the metronome show in the window.
#include <QMessageBox>

#include "ui/korvane_app.h"
#include "ui/live_label.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace korvane {
namespace {

// A view need not end in a null byte, so its length is passed along. The result is a copy that no
// longer depends on the viewed text.
QString from_view(std::string_view v) {
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

}  // namespace

// Each call replaces the button's whole style sheet, so the padding has to be put in again every
// time. It comes from the button's own `korvane_padding` property, which must be set before the
// first call. One arg() call fills all four places, so a % inside a value is not taken for a
// placeholder.
void KORVANEApp::_style_button(QPushButton* b, const QString& bg, const QString& fg) {
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %3; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(bg, fg, b->property("korvane_padding").toString(), theme::FG_DIM));
}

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

void KORVANEApp::show_status(const std::string& text) {
  _status_var->setText(QString::fromStdString(text));
}

// The text goes to the tray icon's tooltip alone; without a tray icon the call does nothing.
void KORVANEApp::show_title(const std::string& text) {
  _update_tray_title(QString::fromStdString(text));
}

// Stopping also clears the peak levels and puts the idle readout back, while starting leaves both
// alone.
void KORVANEApp::show_running(bool running) {
  if (running) {
    _btn_start->setText(QStringLiteral("\u25a0  STOP"));
    _style_button(_btn_start, theme::ACCENT, theme::DARK_BG);
  } else {
    _btn_start->setText(QStringLiteral("\u25b6  START"));
    _style_button(_btn_start, theme::GREEN, theme::DARK_BG);
    _peak_levels.clear();
    _vu_db_label->setText(QString::fromUtf8(LevelMeter::IDLE_READOUT));
  }
  _btn_resync->setEnabled(running);
}

void KORVANEApp::show_audio_error(const std::string& text) {
  const QString message = QString::fromStdString(text);
  // Emitted before the box opens, because exec() returns only once the box is closed.
  emit audio_error_shown(message);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Audio error"), message, QMessageBox::Ok,
                  this);
  box.setWindowModality(Qt::WindowModal);  // the tray icon stays usable
  // A nested event loop: timers and queued calls still run here, so state may have changed by the
  // time the caller continues.
  box.exec();
}

// A label without a dot is ignored, here and in mark_target.
void KORVANEApp::flash_target(const std::string& label) {
  if (auto it = _target_dots.find(label); it != _target_dots.end()) it->second->flash();
}

void KORVANEApp::mark_target(const std::string& label, bool has_error) {
  if (auto it = _target_dots.find(label); it != _target_dots.end()) {
    it->second->set_error(has_error);
  }
}

void KORVANEApp::clear_target_marks() {
  for (auto& [label, dot] : _target_dots) dot->set_error(false);
}

void KORVANEApp::tcp_status_changed(const std::string& label, bool connected) {
  if (_settings_win) _settings_win->update_tcp_status(label, connected);
}

// Empty text hides the label and leaves its old text in place.
void KORVANEApp::show_link(const std::string& text) {
  _link_lbl->setVisible(!text.empty());
  if (!text.empty()) _link_lbl->setText(QString::fromStdString(text));
}

void KORVANEApp::rebuild_from_settings() {
  _refresh_dots(config().targets);
  _fill_preset_bar();
}

// The name passed in is ignored: the buttons are compared with config().preset, which must already
// hold the new preset.
void KORVANEApp::show_active_preset(const std::string&) {
  _update_preset_buttons();
}

void KORVANEApp::wake() {
  if (!_closing) _poll.wake();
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
  // Fills keep the order of `segment_fills`, one colour per entry.
  std::vector<QColor> fills;
  fills.reserve(colours.segment_fills.size());
  for (std::string_view f : colours.segment_fills) fills.emplace_back(from_view(f));
  _bar_canvas->set_fills(std::move(fills));
}

}  // namespace korvane
