// TargetListRow: one OSC target in the settings window's list: an enable box, name, address and
// port, a protocol badge, a connection dot for TCP targets, and buttons to edit and delete it.
// The row keeps its own copy of the target record; the settings window collects get_data() of
// every row at Save. "✕" does not take the row away: it stays in its place, greyed, with "undo"
// in place of "✕", and Save leaves it out; so nothing slides under the pointer.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <functional>

#include "core/config/json.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace korvane {

class TargetListRow : public QFrame {
  Q_OBJECT

 public:
  using DeleteCallback = std::function<void(TargetListRow*)>;
  TargetListRow(QWidget* parent, json::Object record, DeleteCallback on_delete);

  // Greyed with "undo" in place of "✕" (deleted), or back as it was. Idempotent.
  void set_deleted(bool deleted);
  bool deleted() const { return _deleted; }

  // GREEN when connected, ACCENT when not (only visible on a row that has a connection dot).
  void set_connected(bool connected);
  // A copy of the record with `enabled` from the enable box.
  json::Object get_data() const;

  // The "···" button: edit the record in a TargetEditDialog (nested event loop), then refresh.
  void _open_edit();
  // Texts from the record; the dot back to FG_DIM. Dot or spacer stays as built.
  void _refresh_labels();

  // For the window and the tests.
  bool has_dot() const { return _conn_canvas != nullptr; }
  QString dot_fill() const;  // "#rrggbb" of the dot, empty without one
  json::Object _data;
  QCheckBox* _enable_box = nullptr;
  QLabel* _name_lbl = nullptr;
  QLabel* _ip_lbl = nullptr;
  QLabel* _proto_lbl = nullptr;
  QWidget* _conn_canvas = nullptr;  // null: the row has a spacer instead
  QPushButton* _edit_btn = nullptr;
  QPushButton* _delete_btn = nullptr;

 private:
  void _on_delete_btn();
  void _style_labels();

  DeleteCallback _on_delete;
  bool _deleted = false;
  QElapsedTimer _last_toggle;  // when "✕" or "undo" last took effect
};

}  // namespace korvane
