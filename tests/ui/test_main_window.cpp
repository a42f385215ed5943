// The main window on the offscreen platform: keyboard focus after clicks, the status line's
// width, the About box on screen, and the placement and colours of the BPM unit and frame titles.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "core/config/config.h"
#include "support/shown_app.h"
#include "support/test_support.h"
#include "ui/about_box.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using Window = test::ShownApp;

TEST(MainWindow, ASpaceAfterAClickDoesNotPressTheButtonAgain) {
  Window w;
  w.app->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.app));
  EXPECT_EQ(qobject_cast<QPushButton*>(QApplication::focusWidget()), nullptr)
      << "a button has the focus from the start";
  for (QPushButton* b : {w.app->_btn_lock, w.app->_btn_tap, w.app->_btn_mul2, w.app->_btn_div2,
                         w.app->_btn_settings}) {
    SCOPED_TRACE(b->text().toStdString());
    QSignalSpy clicks(b, &QPushButton::clicked);
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_NE(QApplication::focusWidget(), b);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w.app.data();
    QTest::keyClick(target, Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 1) << "Space pressed the clicked button again";
  }
  // Keyboard operation stays possible: Tab reaches the buttons (all but START/STOP, which no key
  // may press).
  EXPECT_EQ(w.app->_btn_tap->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

TEST(MainWindow, ALongStatusTextIsElidedInsteadOfWideningTheWindow) {
  Window w;
  const int width = w.app->width();
  const QString reason = QStringLiteral("Cannot save settings: ") + QString(300, QChar('x'));
  w.app->controller().set_status_transient(reason.toStdString());
  QTest::qWait(50);
  EXPECT_EQ(w.app->width(), width);
  EXPECT_EQ(w.app->status_line(), reason);  // the whole text is kept
  EXPECT_TRUE(w.app->_status_var->shown_text().endsWith(QChar(0x2026)));
  EXPECT_EQ(w.app->_status_var->toolTip(), reason);
  w.app->controller().clear_transient_status();
  QTest::qWait(50);
  EXPECT_EQ(w.app->_status_var->shown_text(), QStringLiteral("Stopped."));
  EXPECT_EQ(w.app->width(), width);
}

TEST(MainWindow, TheAboutBoxStaysOnScreenWhenTheWindowIsAtTheTop) {
  Window w;
  const QRect free = w.app->screen()->availableGeometry();
  struct Case {
    const char* where;
    QPoint window_at;
  };
  for (const Case& c : {Case{"top left", free.topLeft()},
                        Case{"bottom right", free.bottomRight() - QPoint(w.app->width() / 2,
                                                                         w.app->height() / 2)}}) {
    SCOPED_TRACE(c.where);
    w.app->move(c.window_at);
    AboutBox box(w.app, [] {});
    box.centre_over(w.app);
    const QRect r = box.frameGeometry();
    EXPECT_GE(r.top(), free.top());
    EXPECT_GE(r.left(), free.left());
    if (r.height() <= free.height()) {
      EXPECT_LE(r.bottom(), free.bottom());
    }
    if (r.width() <= free.width()) {
      EXPECT_LE(r.right(), free.right());
    }
  }
  // Where the box fits around the window's centre, the centring is untouched.
  w.app->move(free.center() - QPoint(w.app->width() / 2, w.app->height() / 2));
  AboutBox box(w.app, [] {});
  box.centre_over(w.app);
  if (box.frameGeometry().height() < free.height() - w.app->frameGeometry().height()) {
    const QRect o = w.app->frameGeometry();
    EXPECT_EQ(box.frameGeometry().left(), o.x() + (o.width() - box.frameGeometry().width()) / 2);
  }
}

TEST(MainWindow, TheBpmUnitSitsAtTheBottomOfItsRowWith16PixelsBelow) {
  Window w;
  QWidget* panel = w.app->_lbl_bpm->parentWidget();  // the BPM display row
  QLabel* unit = nullptr;
  for (QLabel* l : panel->findChildren<QLabel*>()) {
    if (l->text() == QStringLiteral("BPM")) unit = l;
  }
  ASSERT_NE(unit, nullptr);
  // The row's own inset is 16 px at the bottom; the label keeps 16 px more below its text.
  const int text_bottom = unit->mapTo(panel, unit->contentsRect().bottomLeft()).y() + 1;
  EXPECT_EQ(panel->height() - text_bottom, 16 + 16);
  const int text_top = unit->mapTo(panel, unit->contentsRect().topLeft()).y();
  EXPECT_GE(text_top, 16 + 16);
}

TEST(MainWindow, FrameTitlesAreDrawnOnThePanelColour) {
  Window w;
  const QImage shot = w.app->grab().toImage();
  for (QGroupBox* frame : {w.app->_algo_frame, w.app->_dots_frame}) {
    SCOPED_TRACE(frame->title().toStdString());
    const QPoint top_left = frame->mapTo(w.app.data(), QPoint(0, 0));
    // Above the border line (8 px down), left of the title and right of it.
    for (const QPoint at : {top_left + QPoint(3, 2), top_left + QPoint(frame->width() - 4, 2)}) {
      EXPECT_EQ(shot.pixelColor(at).name(), QString(theme::PANEL_BG)) << at.x() << "," << at.y();
    }
  }
}

}  // namespace
}  // namespace korvane
