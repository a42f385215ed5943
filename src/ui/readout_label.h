// A one-line plain-text label whose text changes many times a second from a small set (the dB
// readout). Laying a text out is most of a label's repaint, so each text shown is drawn once
// into a pixmap, exactly as the label draws it, and later repaints of it only copy that.
// The cache is dropped on a new size, font, palette or style.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <vector>

namespace korvane {

class ReadoutLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  static constexpr std::size_t CACHE_ENTRIES = 128;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct Entry {
    QString text;
    QPixmap pixmap;
  };
  const QPixmap& pixmap_of(const QString& text);
  void clear_cache();
  std::vector<Entry> cache_;
  std::size_t next_ = 0;     // the entry the next new text replaces once the cache is full
  Qt::Alignment alignment_;  // the alignment the cache was drawn with (no event tells)
};

}  // namespace korvane
