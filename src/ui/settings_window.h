// SettingsWindow: the modal window in which the operator edits the audio input, buffer and
// smoothing, auto-start, the Ableton Link output, the override times, the auto-lock threshold,
// the presets and the OSC targets. Edits stay in the window's controls, in the preset editor's
// working copy and in the rows' own target records until Save assigns them to the controller's
// live record, writes the settings file and restarts a running engine; Cancel puts back what the
// window may have changed. The checks and assignments are the Qt-free ones of
// core/forms/settings_form.h and preset_editor.h; this class keeps the widgets.
#pragma once

#include <QDialog>
#include <QMargins>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/forms/midi_clock_form.h"
#include "core/forms/preset_editor.h"
#include "core/forms/settings_form.h"
#include "core/forms/midi_controls_form.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace korvane {

class BoundedScrollArea;
class ElidedLabel;
class KORVANEApp;
class TargetListRow;

class SettingsWindow : public QDialog, private PresetEditorView {
  Q_OBJECT

 public:
  // Opens at once without waiting: modal for the whole application from the end of the
  // construction until Save, Cancel or abandon(). `tcp_status` (target label to the last
  // reported connection state) colours the rows' dots from the start.
  explicit SettingsWindow(KORVANEApp* app, const std::map<std::string, bool>& tcp_status = {});
  ~SettingsWindow() override;

  // Every row whose target label is `label` shows the state.
  void update_tcp_status(const std::string& label, bool connected);
  // Without a record: a new target edited in a TargetEditDialog, added only when confirmed.
  void _add_target(std::optional<json::Object> record = std::nullopt);
  // Marks the row deleted (greyed, "undo" in place of "✕"); Save leaves it out.
  void _remove_target(TargetListRow* row);
  void _save();
  void _cancel();
  // The main window is closing: neither Save nor Cancel. An open target dialog is closed first;
  // the window goes once the dialog's wait has ended.
  void abandon();

  // The preset editor's state.
  const json::Object& _working_presets() const { return _presets._working_presets; }
  const std::string& _current_preset_name() const { return _presets._current_preset_name; }

  KORVANEApp* _app;
  Config _original_cfg;
  std::vector<DeviceEntry> _devices;  // in the device box's order

  QComboBox* _device_cb = nullptr;
  QPushButton* _relist_devices_btn = nullptr;  // "↻"
  QComboBox* _buf_cb = nullptr;
  QComboBox* _smooth_cb = nullptr;
  QCheckBox* _autostart_cb = nullptr;
  QCheckBox* _link_cb = nullptr;  // " Sync ": "Ableton Link"
  QCheckBox* _precise_cb = nullptr;  // " Sync ": "Precise beat clock"
  QLineEdit* _mult_secs_e = nullptr;
  QLineEdit* _tap_secs_e = nullptr;
  QLineEdit* _lock_secs_e = nullptr;
  QLineEdit* _conf_lock_e = nullptr;
  QComboBox* _midi_port_cb = nullptr;
  std::vector<MidiPortChoice> _midi_choices;  // in the MIDI port box's order
  // " Sync ": the operator's MIDI controller (settings_window_controls.cpp): its input port, and
  // per action (MIDI_ACTIONS order) the mapping's text, "Learn" and "✕".
  QComboBox* _controls_port_cb = nullptr;
  std::vector<MidiPortChoice> _controls_choices;  // in the controller port box's order
  QWidget* _controls_box = nullptr;  // the actions' rows, shown while a port is chosen
  std::array<QLabel*, MIDI_ACTION_COUNT> _control_lbl{};
  std::array<QPushButton*, MIDI_ACTION_COUNT> _learn_btn{};
  std::array<QPushButton*, MIDI_ACTION_COUNT> _clear_control_btn{};
  MidiControls _controls;  // the window's working mappings; Save writes them
  MidiLearn _learn;
  // "Learn": the action waits for the next message of the chosen port; pressed again, it ends.
  void _learn_control(MidiAction a);
  void _cancel_learn();
  void _clear_control(MidiAction a);

  QListWidget* _preset_lb = nullptr;
  QLineEdit* _preset_name_e = nullptr;
  std::array<QLineEdit*, PRESET_PARAM_KEYS.size()> _preset_param_e{};  // PRESET_PARAM_KEYS order
  QPushButton* _reset_btn = nullptr;
  QPushButton* _add_preset_btn = nullptr;
  QPushButton* _delete_btn = nullptr;
  PresetEditor _presets{*this};

  QFrame* _body = nullptr;  // the sections, in _body_scroll
  BoundedScrollArea* _body_scroll = nullptr;
  QFrame* _targets_frame = nullptr;  // the rows, in _targets_scroll
  BoundedScrollArea* _targets_scroll = nullptr;
  std::vector<TargetListRow*> _target_rows;  // in display order, deleted ones included
  QPushButton* _add_target_btn = nullptr;

  ElidedLabel* _message_lbl = nullptr;  // why Save did not complete; empty otherwise
  QPushButton* _save_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  QHBoxLayout* _button_bar = nullptr;

  // Whether the buffer or smoothing box is marked as holding a text that is not a number.
  static bool combo_marked_bad(const QComboBox* cb);

 protected:
  void reject() override;  // Escape and the close control: Cancel
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _build_audio_section(QVBoxLayout* root);
  void _build_sync_section(QVBoxLayout* root);
  void _build_preset_section(QVBoxLayout* root);
  void _build_override_section(QVBoxLayout* root);
  // The MIDI clock's row of the " Sync " section, its restore and its Save
  // (settings_window_sync.cpp); the row takes `first_column` and the column after it.
  void _add_midi_clock_row(QGroupBox* section, QGridLayout* grid, int first_column);
  void _restore_sync();
  void _save_sync(Config& cfg) const;
  void _add_controls_rows(QGroupBox* section, QGridLayout* grid, int first_row);
  void _restore_controls();
  void _save_controls(Config& cfg) const;
  void _show_controls();
  void _on_control_message(const MidiInMessage& m);
  void _build_targets_section(QVBoxLayout* root);
  void _build_button_bar(QVBoxLayout* root);
  // The target list's and the sections' limits: as many target rows as the list shows, and
  // the whole window within the screen's available area.
  void _fit_to_screen();
  void _keep_on_screen();
  void _ask_size_hints_again();
  QMargins _frame_margins() const;
  void _populate_audio_devices();
  // "↻": the inputs listed again, the operator's pick kept while it is listed.
  void _relist_devices();
  std::vector<DeviceEntry> _list_devices() const;
  void _fill_device_box(DeviceBox box);
  // The device box's entry, none when nothing is selected.
  const DeviceEntry* _selected_device() const;
  void _restore();
  SettingsTexts _texts() const;
  // Marks the fields of `bad` and clears every other mark.
  void _mark_bad_fields(const std::vector<SettingsField>& bad);
  // Marks the preset parameter entries of `bad` (PRESET_PARAM_KEYS positions), clears the others.
  void _mark_bad_preset_entries(const std::vector<std::size_t>& bad);
  void _show_message(const QString& text);
  // Hides the window (ending its modality) and destroys it deferred.
  void _finish(int result);
  void _delete_when_free();
  void _on_preset_selection_changed();

  // PresetEditorView: the preset section's widgets.
  std::string preset_name_text() const override;
  void set_preset_name_text(const std::string& text) override;
  std::string preset_param_text(std::size_t i) const override;
  void set_preset_param_text(std::size_t i, const std::string& text) override;
  void fill_preset_list(const std::vector<std::string>& names,
                        std::optional<std::size_t> highlight) override;
  void set_delete_enabled(bool enabled) override;
  void set_reset_enabled(bool enabled) override;

  bool _finished = false;  // saved, cancelled or abandoned
  QMargins _fitted_frame;  // the window frame the last fit allowed for
};

}  // namespace korvane
