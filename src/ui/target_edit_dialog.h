// TargetEditDialog: the modal form over every field of one target record, for an existing row
// ("···") and for a new target ("+ Add target"). It edits the caller's record in place, and only
// on a valid OK: a dialog that closes any other way leaves the record exactly as it was.
#pragma once

#include <QDialog>

#include "core/config/json.h"
#include "core/forms/target_form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace korvane {

class TargetEditDialog : public QDialog {
  Q_OBJECT

 public:
  // A child of `caller`'s top-level window, modal; `record` must outlive the dialog.
  TargetEditDialog(QWidget* caller, json::Object& record);

  // Opens the dialog and waits in a nested event loop until it is closed (UI timers keep
  // running). Returns `confirmed`.
  bool run();

  void _ok();
  void _cancel();
  void _toggle_norm();
  void _toggle_pulse();  // the pulse length is open only for "pulse"

  // The form's texts as they stand, and filled from a record (the dialog's restore).
  TargetFormTexts form_texts() const;
  void _restore();

  bool confirmed = false;
  json::Object& _data;
  QLineEdit* _name_e = nullptr;
  QComboBox* _proto_cb = nullptr;
  QLineEdit* _ip_e = nullptr;
  QLineEdit* _port_e = nullptr;
  QLineEdit* _bpm_e = nullptr;
  QLineEdit* _beat_e = nullptr;
  QLineEdit* _resync_e = nullptr;
  QCheckBox* _s_bpm = nullptr;
  QCheckBox* _s_beat = nullptr;
  QCheckBox* _s_resync = nullptr;
  QLineEdit* _state_e = nullptr;  // `state_path`
  QLineEdit* _conf_e = nullptr;   // `conf_path`
  QCheckBox* _bpm_norm = nullptr;
  QLineEdit* _norm_min_e = nullptr;
  QLineEdit* _norm_max_e = nullptr;
  QLineEdit* _latency_e = nullptr;
  QCheckBox* _timetag = nullptr;
  QComboBox* _beat_value_cb = nullptr;  // `beat_value`
  QLineEdit* _pulse_e = nullptr;        // `pulse_ms`
  QLabel* _error_lbl = nullptr;  // what OK refused, empty otherwise
  QPushButton* _ok_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;

 protected:
  void reject() override;  // Escape and the close control: Cancel
};

}  // namespace korvane
