/*
 * Collects repaints requested between begin_pass() and end_pass() into shared frames. begin_pass()
 * decides once whether a frame is due: if so, requests go straight through; if not, they wait in a
 * list that a later end_pass() flushes.
 */
#include "ui/frame_pacer.h"

#include <QLabel>
#include <algorithm>

namespace korvane {

void FramePacer::begin_pass() {
  in_pass_ = true;
  painted_ = false;
  frame_due_ = !since_frame_.isValid() || since_frame_.elapsed() >= FRAME_MS;
}

bool FramePacer::end_pass() {
  in_pass_ = false;
  if (frame_due_ && !pending_.empty()) flush();
  // Restarted only by a pass that painted, so after a quiet spell the next request is not held
  // back.
  if (painted_) since_frame_.start();
  return !pending_.empty();
}

void FramePacer::request(QWidget* w) {
  if (!deferring()) {
    painted_ = painted_ || in_pass_;
    w->update();
    return;
  }
  const bool known = std::any_of(pending_.begin(), pending_.end(),
                                 [w](const Pending& p) { return p.widget == w; });
  if (!known) pending_.push_back({w, false});
}

void FramePacer::set_text(QLabel* label, const QString& text) {
  if (label->text() == text) return;
  if (!deferring()) {
    painted_ = painted_ || in_pass_;
    label->setText(text);
    return;
  }
  // setText repaints at once; with updates off it only records the text, and turning them back
  // on at the frame repaints the label.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [label](const Pending& p) { return p.widget == label; });
  if (it == pending_.end()) {
    // A label whose updates someone else turned off is recorded as not held, so the flush leaves
    // them off.
    pending_.push_back({label, label->updatesEnabled()});
    it = pending_.end() - 1;
  } else if (!it->updates_held && label->updatesEnabled()) {
    it->updates_held = true;
  }
  label->setUpdatesEnabled(false);
  label->setText(text);
}

void FramePacer::flush() {
  painted_ = true;
  for (const Pending& p : pending_) {
    // The widget may have been destroyed while it waited; its QPointer is then null.
    if (!p.widget) continue;
    if (p.updates_held) {
      p.widget->setUpdatesEnabled(true);  // repaints it
    } else {
      p.widget->update();
    }
  }
  pending_.clear();
}

}  // namespace korvane
