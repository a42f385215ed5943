// Paced repaints of the live parts of the main window (level meter, dB readout, engine monitor).
// The poll loop runs 50 times a second, but a meter needs no more than 25 frames a second to
// look smooth, and every frame costs a round trip to the window system besides the painting.
// Repaints asked for during a poll pass are painted together at the end of the first pass that
// comes at least FRAME_MS after the last frame; between frames they wait. What the widgets hold
// (items, texts) is always current, only its painting waits. Outside a pass a request paints at
// once. UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;

namespace korvane {

class FramePacer {
 public:
  // Between two paced frames: with passes every 20 ms plus their own time, every second pass.
  static constexpr int FRAME_MS = 30;

  void begin_pass();
  // Returns whether repaints still wait for a later pass.
  bool end_pass();
  bool pending() const { return !pending_.empty(); }

  // Repaints `w` with the next frame.
  void request(QWidget* w);
  // Sets the label's text now and paints it with the next frame.
  void set_text(QLabel* label, const QString& text);

  // A paced canvas got a new size or was shown: it needs a poll pass to draw for it.
  std::function<void()> on_surface_change;
  void surface_changed() const {
    if (on_surface_change) on_surface_change();
  }

 private:
  bool deferring() const { return in_pass_ && !frame_due_; }
  void flush();

  struct Pending {
    QPointer<QWidget> widget;
    bool updates_held;  // a label whose updates are off until the frame
  };
  std::vector<Pending> pending_;
  QElapsedTimer since_frame_;
  bool in_pass_ = false;
  bool frame_due_ = true;
  bool painted_ = false;  // this pass asked for a repaint
};

}  // namespace korvane
