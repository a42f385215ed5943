// The drawing area of one target indicator dot, computed without a toolkit: a filled circle and,
// while the target's TCP connection is down, a red cross over it. The widget keeps one of these,
// paints its items and repaints only when a change reports true; tests check the items.
#pragma once

#include <string_view>
#include <vector>

#include "core/palette.h"

namespace korvane {

struct DotItem {
  enum class Kind { kOval, kLine };
  Kind kind;
  int x0, y0, x1, y1;
  std::string_view colour;
  int width;  // lines only
  bool operator==(const DotItem&) const = default;
};

class TargetDotDrawing {
 public:
  static constexpr int SIZE_PX = 12;
  static constexpr std::string_view IDLE = palette::ACCENT2;
  static constexpr std::string_view UDP_COL = "#ffd600";
  static constexpr std::string_view TCP_COL = palette::GREEN;
  static constexpr std::string_view DIM = "#09192e";
  static constexpr std::string_view ERR_FILL = "#444444";
  static constexpr std::string_view CROSS = palette::ACCENT;
  static constexpr int CROSS_WIDTH_PX = 2;

  // The resting colour of a dot: IDLE when its target is enabled, DIM when not.
  static constexpr std::string_view resting(bool enabled) { return enabled ? IDLE : DIM; }
  // The flash colour: TCP_COL for a protocol of exactly "tcp", UDP_COL for anything else.
  static constexpr std::string_view flash_colour(std::string_view protocol) {
    return protocol == "tcp" ? TCP_COL : UDP_COL;
  }

  explicit TargetDotDrawing(std::string_view fill) : fill_(fill) {}

  std::string_view fill() const { return fill_; }
  bool cross() const { return cross_; }

  // Each returns whether the drawing changed.
  bool set_fill(std::string_view colour);
  // The earlier cross always goes first, so a second failure report draws it once.
  bool set_error(bool has_error, bool enabled);

  // In painting order: the circle, then the cross's two lines.
  std::vector<DotItem> items() const;

 private:
  std::string_view fill_;
  bool cross_ = false;
};

}  // namespace korvane
