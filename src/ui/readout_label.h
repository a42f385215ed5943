// A one-line plain-text label whose text changes many times a second from a small set (the dB
// readout). Laying a text out is most of a label's repaint, so each text shown is drawn once
// into a pixmap, exactly as the label draws it, and later repaints of it only copy that.
// The cache is dropped on a new size, font, palette or style.
#pragma once

#include <QHash>
#include <QLabel>
#include <QPixmap>
#include <QString>

namespace korvane {

class ReadoutLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  // The dB readout shows a few hundred texts at most; a pixmap is a few kB.
  static constexpr qsizetype CACHE_ENTRIES = 1024;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  const QPixmap& pixmap_of(const QString& text);
  void clear_cache();
  QHash<QString, QPixmap> cache_;  // emptied when full
  Qt::Alignment alignment_;        // the alignment the cache was drawn with (no event tells)
};

}  // namespace korvane
