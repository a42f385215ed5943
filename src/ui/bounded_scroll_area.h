// BoundedScrollArea: a scroll area as large as its content up to a limit, beyond which the
// content scrolls. Its size hint follows the content (rows added or taken away), so a window of
// fixed size grows with it until the limit is reached and then stays.
#pragma once

#include <QScrollArea>
#include <QSize>

namespace korvane {

class BoundedScrollArea : public QScrollArea {
 public:
  // Dark, without a frame, with `content` filling the width; scroll bars only when needed.
  BoundedScrollArea(QWidget* parent, QWidget* content, const char* bg);

  // The largest size the area asks for, its scroll bars included.
  void set_limit(QSize limit);
  QSize limit() const { return _limit; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSize _limit{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

}  // namespace korvane
