// TargetListRow: one OSC target in the settings window's list: an enable box, name, address and
// port, a protocol badge, a connection dot for TCP targets, and buttons to edit and delete it.
// The row keeps its own copy of the target record; the settings window collects get_data() of
// every row at Save.
#pragma once

#include <QFrame>
#include <functional>

#include "core/settings/json.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace korvane {

class TargetListRow : public QFrame {
  Q_OBJECT

 public:
  using DeleteCallback = std::function<void(TargetListRow*)>;
  TargetListRow(QWidget* parent, json::Object record, DeleteCallback on_delete);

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
  DeleteCallback _on_delete;
};

}  // namespace korvane
