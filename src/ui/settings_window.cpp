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
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/osc/osc_sender.h"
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
  _build_audio_section(root);
  _build_sync_section(root);
  _build_preset_section(root);
  _build_override_section(root);
  _build_targets_section(root);
  _build_button_bar(root);
  // Not resizable; the window grows by one row per target added.
  root->setSizeConstraint(QLayout::SetFixedSize);

  _populate_audio_devices();
  _restore();
  for (const auto& [label, connected] : tcp_status) update_tcp_status(label, connected);

  // Modal without blocking the caller: the main window's timers and the poll loop go on.
  setWindowModality(Qt::ApplicationModal);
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
  grid->addLayout(cell(_device_cb, 8, 0, 8, 0), 0, 1);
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
  _targets_frame = settings_parts::make_panel(g, theme::PANEL_BG);
  // Each row with 1 px above and below it; no scrolling, the window grows instead.
  auto* rows = new QVBoxLayout(_targets_frame);
  rows->setContentsMargins(0, 1, 0, 1);
  rows->setSpacing(2);
  v->addWidget(_targets_frame, 1);
  _add_target_btn = make_button(g, QStringLiteral("+ Add target"), theme::ACCENT2, theme::FG,
                                theme::font_label(), 10, 2);
  connect(_add_target_btn, &QPushButton::clicked, this, [this] { _add_target(); });
  v->addLayout(cell(_add_target_btn, 0, 4, 0, 0));
  settings_parts::add_section(root, g, 0, 4, 1);
}

void SettingsWindow::_build_button_bar(QVBoxLayout* root) {
  auto* bar = new QHBoxLayout();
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

void SettingsWindow::_populate_audio_devices() {
  const AppEnvironment& env = _app->environment();
  _devices = list_device_entries(env.list_devices, env.loopback);
  _device_cb->clear();
  for (const DeviceEntry& d : _devices) _device_cb->addItem(QString::fromStdString(d.text()));
  _device_cb->setCurrentIndex(_devices.empty() ? -1 : 0);
}

void SettingsWindow::_restore() {
  const Config& cfg = _app->config();
  if (const std::optional<std::size_t> i = find_saved_device(_devices, cfg)) {
    _device_cb->setCurrentIndex(static_cast<int>(*i));
  }
  const SettingsTexts t = settings_texts(cfg);
  select_text(_buf_cb, t.buffer);
  select_text(_smooth_cb, t.smoothing);
  _autostart_cb->setChecked(t.autostart);
  _link_cb->setChecked(t.link_enabled);
  _mult_secs_e->setText(QString::fromStdString(t.mult_secs));
  _tap_secs_e->setText(QString::fromStdString(t.tap_secs));
  _lock_secs_e->setText(QString::fromStdString(t.lock_secs));
  _conf_lock_e->setText(QString::fromStdString(t.conf_lock));
  _restore_sync();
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
}

void SettingsWindow::_remove_target(TargetListRow* row) {
  const auto it = std::find(_target_rows.begin(), _target_rows.end(), row);
  if (it == _target_rows.end()) return;
  _target_rows.erase(it);
  // Deferred: the row's own delete button is still being handled.
  row->hide();
  row->deleteLater();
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
  // Every text is checked before anything is assigned, so a refused Save leaves the live record
  // exactly as it was.
  const SettingsTexts texts = _texts();
  const std::vector<SettingsField> bad = check_settings_texts(texts);
  _mark_bad_fields(bad);
  if (!bad.empty()) {
    QStringList names;
    for (SettingsField f : bad) names << QString::fromStdString(settings_field_name(f));
    _show_message(names.join(QStringLiteral(", ")) + QStringLiteral(": not a number"));
    return;
  }
  _show_message(QString());

  Config& cfg = _app->config();
  const int selected = _device_cb->currentIndex();
  const DeviceEntry* device = selected >= 0 && static_cast<std::size_t>(selected) < _devices.size()
                                  ? &_devices[static_cast<std::size_t>(selected)]
                                  : nullptr;
  assign_settings_texts(texts, device, cfg);
  _save_sync(cfg);
  _presets._flush_current_to_working();
  assign_presets(_presets._working_presets, _presets._current_preset_name, cfg);
  json::Array targets;
  targets.reserve(_target_rows.size());
  for (const TargetListRow* row : _target_rows) targets.emplace_back(row->get_data());
  cfg.targets = std::move(targets);

  // The live record keeps the new values when the file cannot be written; the next save (START,
  // a preset switch, exit) tries again. Nothing restarts, so the operator can retry or cancel.
  try {
    save_config(cfg, _app->environment().paths);
  } catch (const std::exception& e) {
    _show_message(QStringLiteral("Cannot save settings: ") + QString::fromUtf8(e.what()));
    return;
  }
  _app->_apply_saved_settings();
  _finish(QDialog::Accepted);
}

void SettingsWindow::_cancel() {
  if (_finished) return;
  restore_cancelled_fields(_original_cfg, _app->config());
  _app->on_settings_changed();
  _finish(QDialog::Rejected);
}

void SettingsWindow::reject() {
  if (_finished) {
    QDialog::reject();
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
