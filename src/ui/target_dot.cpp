#include "ui/target_dot.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/theme.h"

namespace korvane {
namespace {

QColor colour(std::string_view name) {
  // The size is passed along because a string_view need not end in a null character.
  return QColor(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

// Paints the dot's items on PANEL_BG. Opaque, so a flash repaints these 12 × 12 pixels and
// nothing behind them.
class DotCanvas : public QWidget {
 public:
  DotCanvas(QWidget* parent, const TargetDotDrawing& drawing) : QWidget(parent), drawing_(drawing) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(TargetDotDrawing::SIZE_PX, TargetDotDrawing::SIZE_PX);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Must cover the whole widget: Qt does not clear an opaque widget first, so the antialiased
    // edges would otherwise blend with the previous picture.
    p.fillRect(rect(), QColor(theme::PANEL_BG));
    p.setRenderHint(QPainter::Antialiasing);
    for (const DotItem& it : drawing_.items()) {
      if (it.kind == DotItem::Kind::kOval) {
        // Without a pen the oval stays within its box, as an outline would extend past it.
        p.setPen(Qt::NoPen);
        p.setBrush(colour(it.colour));
        p.drawEllipse(QRectF(QPointF(it.x0, it.y0), QPointF(it.x1, it.y1)));
      } else {
        p.setPen(QPen(colour(it.colour), it.width));
        p.drawLine(QPointF(it.x0, it.y0), QPointF(it.x1, it.y1));
      }
    }
  }

 private:
  const TargetDotDrawing& drawing_;
};

// The target's label. It asks for its whole text, but a row narrower than that (a long name in
// a small window) gets the text shortened with an ellipsis instead of a wider window.
class DotLabel : public QLabel {
 public:
  DotLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    const QRect r = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    if (shown == text()) {
      if (!toolTip().isEmpty()) setToolTip(QString());
      QLabel::paintEvent(e);
      return;
    }
    if (toolTip() != text()) setToolTip(text());
    QPainter p(this);
    style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
  }
};

}  // namespace

TargetDot::TargetDot(QWidget* parent, const std::string& name, bool enabled,
                     std::string_view protocol)
    : QFrame(parent),
      _enabled(enabled),
      _flash_col(TargetDotDrawing::flash_colour(protocol)),
      _drawing(TargetDotDrawing::resting(enabled)) {
  // Room for the flashes of one beat, BPM and resync, so a flash does not allocate.
  _flash_timers.reserve(4);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(theme::PANEL_BG));
  setPalette(pal);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(4);
  auto* canvas_box = new QVBoxLayout();
  canvas_box->setContentsMargins(0, 2, 0, 2);
  _canvas = new DotCanvas(this, _drawing);
  canvas_box->addWidget(_canvas);
  row->addLayout(canvas_box);
  row->addSpacing(3);
  _label = new DotLabel(name.empty() ? QString::fromUtf8(EMPTY_NAME) : QString::fromStdString(name),
                        this);
  _label->setFont(theme::font_label());
  _label->setStyleSheet(QStringLiteral("color: %1; background: %2;")
                            .arg(enabled ? theme::FG_DIM : LABEL_FG_DISABLED, theme::PANEL_BG));
  row->addWidget(_label);
  row->addSpacing(4);
}

void TargetDot::flash() {
  // A disabled target keeps its resting look and starts no timer.
  if (!_enabled) return;
  if (_drawing.set_fill(_flash_col)) _canvas->update();
  _flash_timers.push_back(startTimer(FLASH_MS));
}

void TargetDot::set_error(bool has_error) {
  if (_drawing.set_error(has_error || _unusable, _enabled)) _canvas->update();
}

void TargetDot::set_unusable() {
  _unusable = true;
  set_error(true);
}

void TargetDot::timerEvent(QTimerEvent* e) {
  const auto it = std::find(_flash_timers.begin(), _flash_timers.end(), e->timerId());
  if (it == _flash_timers.end()) {
    // Timers not started by flash() belong to the base class.
    QFrame::timerEvent(e);
    return;
  }
  // Qt's object timers repeat until killed, so this one would fire again after another FLASH_MS.
  // The id is read before erase makes the iterator invalid.
  killTimer(*it);
  _flash_timers.erase(it);
  // Whatever the circle showed before the flash.
  if (_drawing.set_fill(_IDLE)) _canvas->update();
}

}  // namespace korvane
