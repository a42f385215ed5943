// A drawing area that paints precomputed items (lines and rectangles) over its background and
// a 1 px border; used by the level meter.
#pragma once

#include <QWidget>
#include <vector>

#include "core/monitor/level_meter.h"
#include "ui/frame_pacer.h"

namespace korvane {

class MeterCanvas : public QWidget {
  Q_OBJECT
 public:
  MeterCanvas(QWidget* parent, const char* background, const char* border);
  // Repaints only when the items differ from those shown.
  void set_items(const std::vector<MeterItem>& items);
  const std::vector<MeterItem>& items() const { return items_; }
  // Repaints through `pacer` from now on (null: at once).
  void set_pacer(FramePacer* pacer) { pacer_ = pacer; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QColor background_, border_;
  std::vector<MeterItem> items_;
  FramePacer* pacer_ = nullptr;
};

}  // namespace korvane
