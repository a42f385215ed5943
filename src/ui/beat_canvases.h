// The beat wheel (64 × 64, click to switch its look) and the bar indicator's segments. Both
// paint exactly the items the metronome computed.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "core/beat/metronome.h"
#include "ui/frame_pacer.h"

namespace korvane {

class BeatWheelCanvas : public QWidget {
  Q_OBJECT
 public:
  BeatWheelCanvas(QWidget* parent, std::function<void()> on_click);
  // Each repaints only when given something other than what it shows.
  void set_items(const std::vector<WheelItem>& items);
  const std::vector<WheelItem>& items() const { return items_; }
  // Repaints through `pacer` from now on (null: at once); a tick's flash, drawn outside a poll
  // pass, still paints at once.
  void set_pacer(FramePacer* pacer) { pacer_ = pacer; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> on_click_;
  std::vector<WheelItem> items_;
  FramePacer* pacer_ = nullptr;
};

class BarCanvas : public QWidget {
  Q_OBJECT
 public:
  BarCanvas(QWidget* parent, std::function<void(int w, int h)> on_resize);
  void set_segments(const std::vector<BarSegment>& segments);
  void set_fills(const std::vector<QColor>& fills);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  std::function<void(int, int)> on_resize_;
  std::vector<BarSegment> segments_;
  std::vector<QColor> fills_;
};

}  // namespace korvane
