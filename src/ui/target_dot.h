// TargetDot: one OSC target's indicator in the main window's " Targets " panel, a 12 × 12
// circle followed by the target's label. The circle flashes for a moment on every send to the
// target and turns grey with a red cross while its TCP connection is down. What the circle shows
// is kept in a TargetDotDrawing (Qt-free, read by the tests); the widget only paints it.
#pragma once

#include <QFrame>
#include <string>
#include <string_view>
#include <vector>

#include "core/monitor/target_dot_drawing.h"

class QLabel;

namespace korvane {

class TargetDot : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::string_view _IDLE = TargetDotDrawing::IDLE;
  static constexpr std::string_view _UDP_COL = TargetDotDrawing::UDP_COL;
  static constexpr std::string_view _TCP_COL = TargetDotDrawing::TCP_COL;
  static constexpr std::string_view _DIM = TargetDotDrawing::DIM;
  static constexpr std::string_view _ERR_FILL = TargetDotDrawing::ERR_FILL;
  static constexpr const char* LABEL_FG_DISABLED = "#3a3a5a";
  static constexpr const char* EMPTY_NAME = "\u2014";
  static constexpr int FLASH_MS = 110;

  TargetDot(QWidget* parent, const std::string& name, bool enabled = true,
            std::string_view protocol = "udp");

  // One send to the target: the flash colour, back to _IDLE FLASH_MS later. Flashes are not
  // merged: each starts its own timer. A disabled target never flashes.
  void flash();
  // Marks or clears a TCP connection failure.
  void set_error(bool has_error);
  // Marks a target that the sender cannot open (its address or port cannot be used) as failed
  // for the dot's life: set_error(false) keeps the mark, since no report will ever clear it.
  void set_unusable();

  bool enabled() const { return _enabled; }
  std::string_view flash_colour() const { return _flash_col; }
  const TargetDotDrawing& drawing() const { return _drawing; }
  std::size_t pending_flashes() const { return _flash_timers.size(); }

  QWidget* _canvas = nullptr;
  QLabel* _label = nullptr;

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  const bool _enabled;
  const std::string_view _flash_col;
  TargetDotDrawing _drawing;
  bool _unusable = false;
  // The restore timers still due; they die with the dot, so a late one cannot touch it.
  std::vector<int> _flash_timers;
};

}  // namespace korvane
