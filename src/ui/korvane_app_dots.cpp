// The main window's target dots: built from the target records, flashed by send reports and
// marked by TCP reports, both found by target label.
#include <QGroupBox>
#include <QLayout>

#include "ui/korvane_app.h"

namespace korvane {

void KORVANEApp::_refresh_dots(const json::Array& targets) {
  // Marks and flashes do not survive a rebuild; a failing TCP target is marked again at its
  // next report, one whose address or port cannot be used at once. Deleting a dot also ends its
  // pending restore timers.
  _target_dots.clear();
  QLayout* row = _dots_frame->layout();  // a flow: the dots wrap within the window's width
  while (QLayoutItem* item = row->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const TargetRecord& target : parse_targets(targets)) {
    auto* dot = new TargetDot(_dots_frame, target.label, target.enabled, target.tcp ? "tcp" : "udp");
    // The sender gives such a target nothing, and no report says so: the mark is its only sign.
    if (target.enabled && !target_opens(target)) dot->set_unusable();
    row->addWidget(dot);
    _target_dots[target.label] = dot;  // a later target of the same label takes its place here
  }
}

}  // namespace korvane
