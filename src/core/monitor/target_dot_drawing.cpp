/*
 * Keeps a dot's fill and cross state, reports whether a change altered either, and turns that
 * state into paint items.
 */
#include "core/monitor/target_dot_drawing.h"

namespace korvane {

bool TargetDotDrawing::set_fill(std::string_view colour) {
  if (colour == fill_) return false;
  fill_ = colour;
  return true;
}

bool TargetDotDrawing::set_error(bool has_error, bool enabled) {
  const bool changed = cross_ != has_error;
  cross_ = has_error;
  // set_fill stands first so that short-circuiting cannot skip the fill update when the cross
  // changed.
  return set_fill(has_error ? ERR_FILL : resting(enabled)) || changed;
}

std::vector<DotItem> TargetDotDrawing::items() const {
  std::vector<DotItem> out{{DotItem::Kind::kOval, 1, 1, 11, 11, fill_, 0}};
  if (cross_) {
    out.push_back({DotItem::Kind::kLine, 3, 3, 9, 9, CROSS, CROSS_WIDTH_PX});
    out.push_back({DotItem::Kind::kLine, 9, 3, 3, 9, CROSS, CROSS_WIDTH_PX});
  }
  return out;
}

}  // namespace korvane
