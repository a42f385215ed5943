#include "ui/target_row.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "core/config/config.h"
#include "core/forms/target_form.h"
#include "ui/form_style.h"
#include "ui/target_edit_dialog.h"
#include "ui/theme.h"

namespace korvane {
namespace {

constexpr int NAME_CHARS = 16;
constexpr int ADDRESS_CHARS = 22;
constexpr int PROTOCOL_CHARS = 4;
constexpr int DELETE_CHARS = 2;
constexpr int DOT_PX = 12;
// The dot's 12 px plus the 8 px gap after it, 12 + 8 = 20, so a row without a dot takes the same
// width as one with it.
constexpr int NO_DOT_SPACER_PX = 20;
constexpr int BUTTON_PAD_Y = 1;

// The connection dot: one circle, no outline, on PANEL_BG.
class ConnDot : public QWidget {
 public:
  explicit ConnDot(QWidget* parent) : QWidget(parent) {
    // Tells Qt not to clear the background first, so paintEvent() has to cover the whole rectangle
    // itself before it draws the circle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(DOT_PX, DOT_PX);
    setFocusPolicy(Qt::NoFocus);
  }
  const QString& fill() const { return fill_; }
  void set_fill(const char* colour) {
    // An unchanged colour needs no repaint.
    if (fill_ == QLatin1String(colour)) return;
    fill_ = QString::fromLatin1(colour);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(theme::PANEL_BG));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(fill_));
    // Running from 1 to 11 gives a 10 px circle inside the 12 px widget and leaves 1 px around it
    // for the smoothed edge.
    p.drawEllipse(QRectF(QPointF(1, 1), QPointF(11, 11)));
  }

 private:
  QString fill_ = QString::fromLatin1(theme::FG_DIM);
};

const QString DELETE_TEXT = QStringLiteral("\u2715");
const QString UNDO_TEXT = QStringLiteral("undo");
// A deleted row's texts: dimmer than FG_DIM, so that the row reads as gone.
constexpr const char* DELETED_FG = "#5a5f6e";

void set_label_colours(QLabel* l, const char* fg, const char* bg) {
  l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(fg, bg));
}

QLabel* row_label(QWidget* parent, const QFont& font, int chars, Qt::Alignment align) {
  auto* l = new QLabel(parent);
  l->setFont(font);
  l->setFixedWidth(form_style::chars_width(font, chars));
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

}  // namespace

TargetListRow::TargetListRow(QWidget* parent, json::Object record, DeleteCallback on_delete)
    : QFrame(parent), _data(std::move(record)), _on_delete(std::move(on_delete)) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(theme::PANEL_BG));
  setPalette(pal);

  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 3, 0, 3);
  h->setSpacing(0);

  h->addSpacing(2);
  _enable_box = new QCheckBox(this);
  form_style::style_check(_enable_box, theme::PANEL_BG, theme::DARK_BG);
  _enable_box->setChecked(_data.get_bool(OscTarget::ENABLED, true));
  h->addWidget(_enable_box);
  h->addSpacing(6);

  _name_lbl = row_label(this, theme::font_mono(), NAME_CHARS, Qt::AlignLeft);
  h->addWidget(_name_lbl);
  _ip_lbl = row_label(this, theme::font_mono(), ADDRESS_CHARS, Qt::AlignLeft);
  h->addWidget(_ip_lbl);
  h->addSpacing(8);
  _proto_lbl = row_label(this, theme::font_label(), PROTOCOL_CHARS, Qt::AlignHCenter);
  h->addWidget(_proto_lbl);
  _style_labels();
  h->addSpacing(8);

  // Decided once: a row whose protocol is edited to "tcp" gets its dot when the settings
  // window is opened again.
  if (target_row_has_dot(_data)) {
    _conn_canvas = new ConnDot(this);
    h->addWidget(_conn_canvas);
    h->addSpacing(8);
  } else {
    h->addSpacing(NO_DOT_SPACER_PX);
  }
  h->addStretch(1);

  _edit_btn = new QPushButton(QStringLiteral("\u00b7\u00b7\u00b7"), this);
  form_style::style_flat_button(_edit_btn, theme::ACCENT2, theme::FG, theme::font_label(), 10,
                                BUTTON_PAD_Y);
  // In a dialog a button would be a default one, so Enter in any entry would open the editor.
  _edit_btn->setAutoDefault(false);
  connect(_edit_btn, &QPushButton::clicked, this, &TargetListRow::_open_edit);
  h->addWidget(_edit_btn);
  h->addSpacing(6 + 4);

  _delete_btn = new QPushButton(DELETE_TEXT, this);
  form_style::style_flat_button(_delete_btn, theme::ACCENT, "white", theme::font_label(), 0,
                                BUTTON_PAD_Y, false);
  // Wide enough for "undo" as well, so that nothing in the row moves when it is deleted.
  const QFontMetrics fm(theme::font_label());
  _delete_btn->setFixedWidth(std::max(form_style::chars_width(theme::font_label(), DELETE_CHARS),
                                      fm.horizontalAdvance(UNDO_TEXT) + 6) +
                             2);
  _delete_btn->setAutoDefault(false);
  connect(_delete_btn, &QPushButton::clicked, this, &TargetListRow::_on_delete_btn);
  h->addWidget(_delete_btn);
  h->addSpacing(2);

  _refresh_labels();
}

void TargetListRow::_on_delete_btn() {
  // The second click of a double-click lands on the same button, now "undo": it must neither
  // take the deletion back nor reach another row.
  if (_last_toggle.isValid() && _last_toggle.elapsed() < QApplication::doubleClickInterval()) {
    return;
  }
  _last_toggle.start();
  if (_deleted) {
    set_deleted(false);
    return;
  }
  set_deleted(true);
  // The callback may destroy the row; a copy keeps the callable alive through its own call.
  const DeleteCallback on_delete = _on_delete;
  if (on_delete) on_delete(this);
}

void TargetListRow::set_deleted(bool deleted) {
  if (_deleted == deleted) return;
  _deleted = deleted;
  _style_labels();
  _enable_box->setEnabled(!deleted);
  _edit_btn->setEnabled(!deleted);
  _delete_btn->setText(deleted ? UNDO_TEXT : DELETE_TEXT);
  form_style::style_flat_button(_delete_btn, deleted ? theme::ACCENT2 : theme::ACCENT,
                                deleted ? theme::FG : "white", theme::font_label(), 0, BUTTON_PAD_Y,
                                false);
}

void TargetListRow::_style_labels() {
  set_label_colours(_name_lbl, _deleted ? DELETED_FG : theme::FG, theme::PANEL_BG);
  set_label_colours(_ip_lbl, _deleted ? DELETED_FG : theme::FG_DIM, theme::PANEL_BG);
  set_label_colours(_proto_lbl, _deleted ? DELETED_FG : theme::FG,
                    _deleted ? theme::PANEL_BG : theme::ACCENT2);
  QFont name_font = _name_lbl->font();
  name_font.setStrikeOut(_deleted);
  _name_lbl->setFont(name_font);
}

void TargetListRow::set_connected(bool connected) {
  // Rows without a dot ignore the call. The cast holds because the constructor stores a ConnDot in
  // _conn_canvas; the header knows it only as a QWidget, since the class is local to this source
  // file.
  if (_conn_canvas)
    static_cast<ConnDot*>(_conn_canvas)->set_fill(connected ? theme::GREEN : theme::ACCENT);
}

// Clicking the box does not change _data, whose `enabled` may therefore be out of date. The box is
// applied to the copy, and callers should use this copy instead of reading _data.
json::Object TargetListRow::get_data() const {
  json::Object out = _data;
  out.set(OscTarget::ENABLED, _enable_box->isChecked());
  return out;
}

void TargetListRow::_open_edit() {
  // The dialog edits _data itself, so the box's state goes in first and survives the edit.
  _data.set(OscTarget::ENABLED, _enable_box->isChecked());
  // Both guarded pointers turn null if their object is destroyed in the nested event loop. Without
  // them the lines after run() could use a freed row or delete the dialog twice.
  const QPointer<TargetListRow> self(this);
  const QPointer<TargetEditDialog> dialog = new TargetEditDialog(this, _data);
  dialog->run();
  // The settings window (and this row with it) may have gone while the dialog waited.
  delete dialog.data();
  // Runs after Cancel as well: the texts come out the same, but the dot returns to FG_DIM until
  // the next set_connected().
  if (self) _refresh_labels();
}

void TargetListRow::_refresh_labels() {
  const TargetRowTexts t = target_row_texts(_data);
  _name_lbl->setText(QString::fromStdString(t.name));
  _ip_lbl->setText(QString::fromStdString(t.address));
  _proto_lbl->setText(QString::fromStdString(t.protocol));
  if (_conn_canvas) static_cast<ConnDot*>(_conn_canvas)->set_fill(theme::FG_DIM);
}

QString TargetListRow::dot_fill() const {
  return _conn_canvas ? static_cast<const ConnDot*>(_conn_canvas)->fill() : QString();
}

}  // namespace korvane
