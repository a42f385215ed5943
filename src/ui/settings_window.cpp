// The settings window: its sections, the device list, restoring the controls from the live
// record, Save, Cancel and the target rows. The preset section is in settings_window_presets.cpp.
#include "ui/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <exception>

#include "core/osc/osc_sender.h"
#include "ui/bounded_scroll_area.h"
#include "ui/elided_label.h"
#include "ui/form_style.h"
#include "ui/korvane_app.h"
#include "ui/settings_window_parts.h"
#include "ui/target_edit_dialog.h"
#include "ui/target_row.h"
#include "ui/theme.h"

namespace korvane {
namespace {

const QStringList BUFFER_SIZES = {"128", "256", "512", "1024", "2048"};
const QStringList SMOOTHING_VALUES = {"1", "2", "3", "5", "8", "12"};
constexpr int DEVICE_CHARS = 44;
constexpr int BUFFER_CHARS = 6;
constexpr int SMOOTHING_CHARS = 4;
constexpr int OVERRIDE_CHARS = 6;
// The target list shows this many rows and scrolls beyond; fewer (not under the least) when the
// screen is too short for them.
constexpr int MOST_VISIBLE_TARGET_ROWS = 8;
constexpr int LEAST_VISIBLE_TARGET_ROWS = 2;
constexpr int TARGET_ROW_SPACING_PX = 2;  // 1 px above and below each row
// The window system's frame around the window, until it is known.
const QMargins FRAME_GUESS(8, 40, 8, 8);

QComboBox* make_combo(QWidget* parent, int chars) {
  auto* cb = new QComboBox(parent);
  cb->setEditable(false);  // read-only: only the listed values can be chosen
  cb->setFont(theme::font_label());
  // Room for `chars` characters of text beside the arrow button.
  cb->setFixedWidth(form_style::chars_width(cb->font(), chars) + settings_parts::COMBO_ARROW_PX);
  return cb;
}

// Selects `text`, adding it when the list does not hold it (a hand-edited file's value is
// shown as it is, and saved back unchanged).
void select_text(QComboBox* cb, const std::string& text) {
  const QString t = QString::fromStdString(text);
  int i = cb->findText(t);
  if (i < 0) {
    cb->addItem(t);
    i = cb->count() - 1;
  }
  cb->setCurrentIndex(i);
}

void mark_combo_bad(QComboBox* cb, bool bad) {
  cb->setProperty("korvane_bad", bad);
  cb->setStyleSheet(bad ? QStringLiteral("QComboBox { border: 1px solid %1; }").arg(theme::ACCENT)
                        : QString());
}

}  // namespace

using settings_parts::cell;
using settings_parts::make_button;
using settings_parts::make_label;
using settings_parts::make_section;

SettingsWindow::SettingsWindow(KORVANEApp* app, const std::map<std::string, bool>& tcp_status)
    : QDialog(app, Qt::Dialog), _app(app) {
  // A child of the main window (and so transient for it), with the run's icon file.
  _set_icon(this);
  setWindowTitle(QStringLiteral("Settings"));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::DARK_BG));
  setPalette(p);
  setSizeGripEnabled(false);

  _target_rows.clear();
  _devices.clear();
  _original_cfg = _app->config();
  form_style::_apply_combobox_style();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The sections scroll only on a screen too small for them; the button bar stays in view.
  _body = theme::make_panel(nullptr, theme::DARK_BG);
  auto* body = new QVBoxLayout(_body);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  _build_audio_section(body);
  _build_sync_section(body);
  _build_preset_section(body);
  _build_override_section(body);
  _build_targets_section(body);
  _body_scroll = new BoundedScrollArea(this, _body, theme::DARK_BG);
  root->addWidget(_body_scroll);
  _build_button_bar(root);
  // Not resizable; the window grows by one row per target added, up to the rows the target
  // list shows, and never beyond the screen.
  root->setSizeConstraint(QLayout::SetFixedSize);

  _populate_audio_devices();
  _restore();
  for (const auto& [label, connected] : tcp_status) update_tcp_status(label, connected);
  _fit_to_screen();

  // Modal without blocking the caller: the main window's timers and the poll loop go on. Modal
  // over the main window, not the application: the tray icon (a window of its own) must stay
  // usable when the main window goes to the tray with this window open.
  setWindowModality(Qt::WindowModal);
  show();
}

SettingsWindow::~SettingsWindow() = default;

// ---------------------------------------------------------------------------------------------
// Sections

void SettingsWindow::_build_audio_section(QVBoxLayout* root) {
  QGroupBox* g = make_section(this, QStringLiteral(" Audio Input "));
  auto* grid = new QGridLayout(g);
  settings_parts::set_section_insets(grid);
  grid->addWidget(make_label(g, QStringLiteral("Device:")), 0, 0, Qt::AlignLeft);
  _device_cb = make_combo(g, DEVICE_CHARS);
  // "↻" reads the list again: a device plugged in (or back) since the window opened.
  _relist_devices_btn = make_button(g, QStringLiteral("\u21bb"), theme::ACCENT2, theme::FG,
                                    theme::font_label(), 6, 2);
  _relist_devices_btn->setToolTip(QStringLiteral("List the audio inputs again"));
  connect(_relist_devices_btn, &QPushButton::clicked, this, &SettingsWindow::_relist_devices);
  auto* device_cell = cell(_device_cb, 8, 0, 8, 0);
  device_cell->insertWidget(1, _relist_devices_btn, 0, Qt::AlignVCenter);
  device_cell->insertSpacing(1, 4);
  grid->addLayout(device_cell, 0, 1);
  grid->addLayout(cell(make_label(g, QStringLiteral("Buffer:")), 16, 0, 4, 0), 0, 2);
  _buf_cb = make_combo(g, BUFFER_CHARS);
  _buf_cb->addItems(BUFFER_SIZES);
  _buf_cb->setCurrentText(QStringLiteral("512"));
  grid->addWidget(_buf_cb, 0, 3);
  grid->addLayout(cell(make_label(g, QStringLiteral("Smoothing:")), 16, 0, 4, 0), 0, 4);
  _smooth_cb = make_combo(g, SMOOTHING_CHARS);
  _smooth_cb->addItems(SMOOTHING_VALUES);
  _smooth_cb->setCurrentText(QStringLiteral("5"));
  grid->addWidget(_smooth_cb, 0, 5);
  _autostart_cb = new QCheckBox(QStringLiteral("Auto-start on launch"), g);
  form_style::style_check(_autostart_cb, theme::DARK_BG, theme::DARK_BG);
  _autostart_cb->setChecked(false);
  grid->addLayout(cell(_autostart_cb, 24, 0, 0, 0), 0, 6);
  grid->setColumnStretch(7, 1);
  settings_parts::add_section(root, g, 8, 4);
}

void SettingsWindow::_build_sync_section(QVBoxLayout* root) {
  QGroupBox* g = make_section(this, QStringLiteral(" Sync "));
  auto* grid = new QGridLayout(g);
  settings_parts::set_section_insets(grid);
  _link_cb = new QCheckBox(QStringLiteral("Ableton Link"), g);
  form_style::style_check(_link_cb, theme::DARK_BG, theme::DARK_BG);
  _link_cb->setChecked(false);
  grid->addWidget(_link_cb, 0, 0, Qt::AlignLeft);
  _add_midi_clock_row(g, grid, 1);
  _precise_cb = new QCheckBox(QStringLiteral("Precise beat clock"), g);
  form_style::style_check(_precise_cb, theme::DARK_BG, theme::DARK_BG);
  _precise_cb->setChecked(false);
  grid->addWidget(_precise_cb, 1, 0, Qt::AlignLeft);
  QLabel* hint = make_label(
      g, QStringLiteral("Finer tempo and phase: ticks within a few ms of the beat, quicker lock"));
  hint->setStyleSheet(hint->styleSheet() + QStringLiteral("color: %1;").arg(theme::FG_DIM));
  grid->addLayout(cell(hint, 24, 0, 0, 0), 1, 1, 1, 3);
  _add_controls_rows(g, grid, 2);
  grid->setColumnStretch(3, 1);
  settings_parts::add_section(root, g, 0, 4);
}

void SettingsWindow::_build_override_section(QVBoxLayout* root) {
  QGroupBox* g = make_section(this, QStringLiteral(" BPM Override "));
  auto* grid = new QGridLayout(g);
  settings_parts::set_section_insets(grid);
  auto entry = [&](const char* text) {
    auto* e = new QLineEdit(QString::fromUtf8(text), g);
    form_style::style_entry(e, OVERRIDE_CHARS);
    return e;
  };
  grid->addWidget(make_label(g, QStringLiteral("Multiplier override secs (0=permanent):")), 0, 0,
                  Qt::AlignLeft);
  _mult_secs_e = entry("0");
  grid->addLayout(cell(_mult_secs_e, 8, 0, 32, 0), 0, 1);
  grid->addWidget(make_label(g, QStringLiteral("TAP override secs (0=permanent):")), 0, 2,
                  Qt::AlignLeft);
  _tap_secs_e = entry("4");
  grid->addLayout(cell(_tap_secs_e, 8, 0, 32, 0), 0, 3);
  grid->addWidget(make_label(g, QStringLiteral("LOCK override secs (0=permanent):")), 0, 4,
                  Qt::AlignLeft);
  _lock_secs_e = entry("0");
  grid->addLayout(cell(_lock_secs_e, 8, 0, 0, 0), 0, 5);
  grid->addLayout(
      cell(make_label(g, QStringLiteral("Auto-lock below confidence % (0=off, es. 53):")), 0, 6, 0,
           0),
      1, 0, 1, 3);
  _conf_lock_e = entry("0");
  grid->addLayout(cell(_conf_lock_e, 8, 6, 0, 0), 1, 3);
  grid->setColumnStretch(6, 1);
  settings_parts::add_section(root, g, 0, 4);
}

void SettingsWindow::_build_targets_section(QVBoxLayout* root) {
  QGroupBox* g = make_section(this, QStringLiteral(" OSC Targets "));
  auto* v = new QVBoxLayout(g);
  settings_parts::set_section_insets(v);
  v->setSpacing(0);
  _targets_frame = theme::make_panel(nullptr, theme::PANEL_BG);
  // Each row with 1 px above and below it; the list scrolls beyond a few rows.
  auto* rows = new QVBoxLayout(_targets_frame);
  rows->setContentsMargins(0, TARGET_ROW_SPACING_PX / 2, 0, TARGET_ROW_SPACING_PX / 2);
  rows->setSpacing(TARGET_ROW_SPACING_PX);
  _targets_scroll = new BoundedScrollArea(g, _targets_frame, theme::PANEL_BG);
  v->addWidget(_targets_scroll, 1);
  _add_target_btn = make_button(g, QStringLiteral("+ Add target"), theme::ACCENT2, theme::FG,
                                theme::font_label(), 10, 2);
  connect(_add_target_btn, &QPushButton::clicked, this, [this] { _add_target(); });
  v->addLayout(cell(_add_target_btn, 0, 4, 0, 0));
  settings_parts::add_section(root, g, 0, 4, 1);
}

void SettingsWindow::_build_button_bar(QVBoxLayout* root) {
  auto* bar = new QHBoxLayout();
  _button_bar = bar;
  bar->setContentsMargins(12, 8, 12, 16);
  bar->setSpacing(0);
  // The message takes the room left of the buttons and never widens the window.
  _message_lbl = new ElidedLabel(QString(), QString(), this);
  form_style::style_label(_message_lbl, theme::DARK_BG, theme::ACCENT);
  _message_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bar->addWidget(_message_lbl, 1);
  bar->addSpacing(8);
  _save_btn = make_button(this, QStringLiteral("Save"), theme::GREEN, theme::DARK_BG,
                          theme::font_head(), 16, 4);
  connect(_save_btn, &QPushButton::clicked, this, &SettingsWindow::_save);
  // Enter in any entry means Save; no other button of the window is a default one.
  _save_btn->setDefault(true);
  bar->addWidget(_save_btn);
  bar->addSpacing(8);
  _cancel_btn = make_button(this, QStringLiteral("Cancel"), theme::ACCENT2, theme::FG,
                            theme::font_head(), 16, 4);
  connect(_cancel_btn, &QPushButton::clicked, this, &SettingsWindow::_cancel);
  bar->addWidget(_cancel_btn);
  root->addLayout(bar);
}

// ---------------------------------------------------------------------------------------------
// Filling the controls

std::vector<DeviceEntry> SettingsWindow::_list_devices() const {
  const RunEnvironment& env = _app->environment();
  return list_device_entries(env.list_devices, env.loopback);
}

void SettingsWindow::_fill_device_box(DeviceBox box) {
  _devices = std::move(box.entries);
  _device_cb->clear();
  for (const DeviceEntry& d : _devices) _device_cb->addItem(QString::fromStdString(d.text()));
  _device_cb->setCurrentIndex(box.selected);
}

void SettingsWindow::_populate_audio_devices() {
  // The saved input is selected here already: when it is gone, its "(missing)" entry is part of
  // the list.
  _fill_device_box(device_box(_list_devices(), _app->config()));
}

void SettingsWindow::_relist_devices() {
  std::optional<DeviceEntry> picked;
  if (const DeviceEntry* d = _selected_device()) picked = *d;
  _fill_device_box(relisted_device_box(_list_devices(), _app->config(), picked));
}

const DeviceEntry* SettingsWindow::_selected_device() const {
  const int i = _device_cb->currentIndex();
  if (i < 0 || static_cast<std::size_t>(i) >= _devices.size()) return nullptr;
  return &_devices[static_cast<std::size_t>(i)];
}

void SettingsWindow::_restore() {
  const Config& cfg = _app->config();
  const SettingsTexts t = settings_texts(cfg);
  select_text(_buf_cb, t.buffer);
  select_text(_smooth_cb, t.smoothing);
  _autostart_cb->setChecked(t.autostart);
  _link_cb->setChecked(t.link_enabled);
  _precise_cb->setChecked(t.precise_clock);
  _mult_secs_e->setText(QString::fromStdString(t.mult_secs));
  _tap_secs_e->setText(QString::fromStdString(t.tap_secs));
  _lock_secs_e->setText(QString::fromStdString(t.lock_secs));
  _conf_lock_e->setText(QString::fromStdString(t.conf_lock));
  _restore_sync();
  _restore_controls();
  _presets.restore(cfg.presets, cfg.preset);
  for (const json::Value& v : cfg.targets) {
    // A hand-edited entry that is not an object shows as an empty record.
    _add_target(v.is_object() ? v.as_object() : json::Object());
  }
}

SettingsTexts SettingsWindow::_texts() const {
  SettingsTexts t;
  t.buffer = _buf_cb->currentText().toStdString();
  t.smoothing = _smooth_cb->currentText().toStdString();
  t.autostart = _autostart_cb->isChecked();
  t.link_enabled = _link_cb->isChecked();
  t.precise_clock = _precise_cb->isChecked();
  t.mult_secs = _mult_secs_e->text().toStdString();
  t.tap_secs = _tap_secs_e->text().toStdString();
  t.lock_secs = _lock_secs_e->text().toStdString();
  t.conf_lock = _conf_lock_e->text().toStdString();
  return t;
}

// ---------------------------------------------------------------------------------------------
// Target rows

void SettingsWindow::update_tcp_status(const std::string& label, bool connected) {
  for (TargetListRow* row : _target_rows) {
    if (target_label(row->get_data()) == label) row->set_connected(connected);
  }
}

void SettingsWindow::_add_target(std::optional<json::Object> record) {
  if (!record) {
    json::Object fresh = OscTarget::defaults();
    TargetEditDialog dialog(this, fresh);
    const bool confirmed = dialog.run();
    // The main window may have closed while the dialog waited.
    if (!confirmed || _finished) return;
    record = std::move(fresh);
  }
  auto* row = new TargetListRow(_targets_frame, std::move(*record),
                                [this](TargetListRow* r) { _remove_target(r); });
  _targets_frame->layout()->addWidget(row);
  row->show();
  _target_rows.push_back(row);
  if (_target_rows.size() == 1) _fit_to_screen();  // the first row tells the rows' height
}

void SettingsWindow::_remove_target(TargetListRow* row) {
  // The row stays in its place until Save leaves it out: the next row does not slide under the
  // pointer, and "undo" takes the deletion back.
  if (std::ranges::find(_target_rows, row) != _target_rows.end()) row->set_deleted(true);
}

// ---------------------------------------------------------------------------------------------
// The window's size

QMargins SettingsWindow::_frame_margins() const {
  const QWindow* w = windowHandle();
  if (w != nullptr && isVisible() && !w->frameMargins().isNull()) return w->frameMargins();
  return FRAME_GUESS;
}

void SettingsWindow::_fit_to_screen() {
  const QScreen* s = screen();
  if (s == nullptr) return;
  _ask_size_hints_again();
  const QRect avail = s->availableGeometry();
  const QMargins frame = _frame_margins();
  _fitted_frame = frame;
  const int room_w = std::max(0, avail.width() - frame.left() - frame.right());
  const int room_h =
      std::max(0, avail.height() - frame.top() - frame.bottom() - _button_bar->sizeHint().height());
  int list_h = QWIDGETSIZE_MAX;
  if (!_target_rows.empty()) {
    const int pitch = _target_rows.front()->sizeHint().height() + TARGET_ROW_SPACING_PX;
    const int others_h = _body->sizeHint().height() - _targets_scroll->sizeHint().height();
    // Whole rows only: a row cut in half at the bottom reads as the end of the list.
    const int fitting_rows = (room_h - others_h) / pitch;
    list_h = std::clamp(fitting_rows, LEAST_VISIBLE_TARGET_ROWS, MOST_VISIBLE_TARGET_ROWS) * pitch;
  }
  _targets_scroll->set_limit({QWIDGETSIZE_MAX, list_h});
  _body_scroll->set_limit({room_w, room_h});
  _ask_size_hints_again();
}

void SettingsWindow::_ask_size_hints_again() {
  // Before the window is shown a new size hint reaches no layout above it, and a layout keeps
  // the hints of its inner layouts: every level is told, then the sections' layout recomputed.
  for (QWidget* w = _targets_scroll; w != nullptr && w != this; w = w->parentWidget()) {
    w->updateGeometry();
    if (QWidget* up = w->parentWidget(); up != nullptr && up->layout() != nullptr) {
      up->layout()->invalidate();
    }
  }
  _body->layout()->activate();
}

void SettingsWindow::_keep_on_screen() {
  const QScreen* s = screen();
  if (s == nullptr || !isVisible()) return;
  const QRect avail = s->availableGeometry();
  const QRect f = frameGeometry();
  if (avail.contains(f)) return;
  const QPoint to(
      std::clamp(f.left(), avail.left(), std::max(avail.left(), avail.right() + 1 - f.width())),
      std::clamp(f.top(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - f.height())));
  if (to != f.topLeft()) move(to);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QWindow* w = windowHandle()) {
    connect(w, &QWindow::screenChanged, this, &SettingsWindow::_fit_to_screen,
            Qt::UniqueConnection);
  }
  _fit_to_screen();
}

void SettingsWindow::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // The frame's size is known once the window system has framed the window; a move by the
  // operator changes nothing.
  if (_frame_margins() != _fitted_frame) _fit_to_screen();
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // A window that grew by a row must not reach below the screen.
  _keep_on_screen();
}

// ---------------------------------------------------------------------------------------------
// Save and Cancel

bool SettingsWindow::combo_marked_bad(const QComboBox* cb) {
  return cb->property("korvane_bad").toBool();
}

void SettingsWindow::_mark_bad_fields(const std::vector<SettingsField>& bad) {
  auto is_bad = [&](SettingsField f) { return std::ranges::find(bad, f) != bad.end(); };
  mark_combo_bad(_buf_cb, is_bad(SettingsField::kBuffer));
  mark_combo_bad(_smooth_cb, is_bad(SettingsField::kSmoothing));
  form_style::mark_entry_bad(_mult_secs_e, is_bad(SettingsField::kMultSecs));
  form_style::mark_entry_bad(_tap_secs_e, is_bad(SettingsField::kTapSecs));
  form_style::mark_entry_bad(_lock_secs_e, is_bad(SettingsField::kLockSecs));
  form_style::mark_entry_bad(_conf_lock_e, is_bad(SettingsField::kConfLock));
}

void SettingsWindow::_show_message(const QString& text) {
  _message_lbl->setText(text);
  _message_lbl->setToolTip(text);
}

void SettingsWindow::_save() {
  if (_finished) return;
  _cancel_learn();
  // Every text is checked before anything is assigned, so a refused Save leaves the live record
  // exactly as it was.
  const SettingsTexts texts = _texts();
  const std::vector<SettingsField> bad = check_settings_texts(texts);
  const std::vector<std::size_t> bad_params = _presets._bad_param_entries();
  _mark_bad_fields(bad);
  _mark_bad_preset_entries(bad_params);
  if (!bad.empty() || !bad_params.empty()) {
    std::string why = settings_refusal_text(texts, bad);
    if (!bad_params.empty()) why += (why.empty() ? "" : "; ") + preset_refusal_text(bad_params);
    _show_message(QString::fromStdString(why));
    return;
  }
  _show_message(QString());

  Config& cfg = _app->config();
  // The missing entry stands for the stored input, which stays as it is.
  const DeviceEntry* device = _selected_device();
  if (device != nullptr && device->missing) device = nullptr;
  assign_settings_texts(texts, device, cfg);
  _save_sync(cfg);
  _save_controls(cfg);
  _presets._flush_current_to_working();
  assign_presets(_presets._working_presets, _presets._current_preset_name, cfg);
  json::Array targets;
  targets.reserve(_target_rows.size());
  for (const TargetListRow* row : _target_rows) {
    if (!row->deleted()) targets.emplace_back(row->get_data());
  }
  cfg.targets = std::move(targets);

  // The live record keeps the new values when the file cannot be written; the next save (START,
  // a preset switch, exit) tries again. Nothing restarts, so the operator can retry or cancel.
  try {
    save_config(cfg, _app->environment().paths);
  } catch (const std::exception& e) {
    _show_message(QStringLiteral("Cannot save settings: ") + QString::fromUtf8(e.what()));
    return;
  }
  _app->controller().settings_saved();
  _finish(QDialog::Accepted);
}

void SettingsWindow::_cancel() {
  if (_finished) return;
  _cancel_learn();
  restore_cancelled_fields(_original_cfg, _app->config());
  _app->controller().settings_changed();
  _finish(QDialog::Rejected);
}

void SettingsWindow::reject() {
  if (_finished) {
    QDialog::reject();
    return;
  }
  // Escape while a Learn waits ends only the Learn.
  if (_learn.waiting()) {
    _cancel_learn();
    return;
  }
  _cancel();
}

void SettingsWindow::_finish(int result) {
  _finished = true;
  QDialog::done(result);  // hides the window, which ends its modality
  deleteLater();
}

void SettingsWindow::abandon() {
  if (_finished) return;
  _cancel_learn();
  _finished = true;
  hide();
  // Detached from the main window, which is about to be deleted: an open target dialog's wait
  // is still on the stack and must end before this window and its rows go.
  setParent(nullptr);
  for (QDialog* d : findChildren<TargetEditDialog*>()) d->reject();
  QTimer::singleShot(0, this, &SettingsWindow::_delete_when_free);
}

void SettingsWindow::_delete_when_free() {
  // A target dialog lives as long as the call that waits for it (_add_target or a row's edit).
  if (!findChildren<TargetEditDialog*>().isEmpty()) {
    QTimer::singleShot(0, this, &SettingsWindow::_delete_when_free);
    return;
  }
  deleteLater();
}

}  // namespace korvane
