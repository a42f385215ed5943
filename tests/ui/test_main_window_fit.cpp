// The main window's size against its targets and its screen: the dots wrap within the width the
// other rows ask for, the window never outgrows the screen's free area, and when the rows do not
// fit they scroll under a top bar that stays in view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"
#include "ui/scrolling_rows.h"

namespace korvane {
namespace {

json::Array named_targets(int count, int name_chars = 16) {
  json::Array out;
  for (int i = 0; i < count; ++i) {
    json::Object t = OscTarget::defaults();
    std::string name = "Lighting rig " + std::to_string(1000 + i);  // 17 characters
    name.resize(static_cast<std::size_t>(name_chars), 'x');
    t.set(OscTarget::NAME, name);
    t.set(OscTarget::PORT, Number::whole(9000 + i));
    out.push_back(json::Value(std::move(t)));
  }
  return out;
}

struct App {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  QPointer<KORVANEApp> app;

  explicit App(const json::Array& targets) {
    run_startup_actions(paths);
    Config cfg;
    cfg.targets = targets;
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
    settle();
  }
  ~App() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }
  // Until the posted layout passes are done and the size holds.
  void settle() {
    QSize last;
    for (int i = 0; i < 20 && app->size() != last; ++i) {
      last = app->size();
      QTest::qWait(20);
    }
  }
  std::vector<TargetDot*> dots() const {
    const auto d = app->_dots_frame->findChildren<TargetDot*>(Qt::FindDirectChildrenOnly);
    return {d.begin(), d.end()};
  }
  QSize screen_free() const { return app->screen()->availableGeometry().size(); }
};

// Every dot lies within the panel's insets, rows left to right and top to bottom.
void expect_dots_wrap_inside(const App& a) {
  const QRect inner = a.app->_dots_frame->layout()->contentsRect();
  ASSERT_EQ(a.app->_dots_frame->layout()->contentsMargins(), QMargins(12, 16, 12, 8));
  const std::vector<TargetDot*> dots = a.dots();
  for (std::size_t i = 0; i < dots.size(); ++i) {
    const QRect g = dots[i]->geometry();
    ASSERT_TRUE(inner.contains(g)) << i;
    if (i == 0) continue;
    const QRect prev = dots[i - 1]->geometry();
    if (g.y() == prev.y()) {
      ASSERT_EQ(g.x(), prev.right() + 1 + 16) << i;  // 16 px after each dot
    } else {
      ASSERT_GT(g.y(), prev.bottom()) << i;  // a new row, at the left
      ASSERT_EQ(g.x(), inner.x()) << i;
    }
  }
}

TEST(MainWindowFit, TheWindowIsAsWideAsItsRowsWhateverTheTargetsAndNeverLargerThanTheScreen) {
  int one_target_width = 0;
  {
    App a(named_targets(1));
    one_target_width = a.app->width();
    // One target fits a screen of this size: nothing scrolls, the rows are shown whole.
    EXPECT_EQ(a.app->size(), a.app->_rows_area->natural_window_size());
    EXPECT_FALSE(a.app->_rows_area->bar()->isVisible());
    EXPECT_EQ(a.app->_rows_area->verticalScrollBar()->maximum(), 0);
  }
  struct Case {
    const char* what;
    int count, name_chars;
  };
  for (const Case& c : {Case{"8 targets", 8, 16}, Case{"20 targets", 20, 16},
                        Case{"500 targets", 500, 16}, Case{"a 200-character name", 1, 200}}) {
    SCOPED_TRACE(c.what);
    App a(named_targets(c.count, c.name_chars));
    EXPECT_EQ(a.app->width(), one_target_width);
    EXPECT_LE(a.app->frameGeometry().width(), a.screen_free().width());
    EXPECT_LE(a.app->frameGeometry().height(), a.screen_free().height());
    expect_dots_wrap_inside(a);
    if (c.count > 1) {
      EXPECT_GT(a.dots().back()->y(), a.dots().front()->y()) << "the dots did not wrap";
    }
  }
  // A name longer than the row is shortened on screen; the whole name stays in its tooltip.
  App a(named_targets(1, 200));
  TargetDot* dot = a.dots().front();
  EXPECT_LT(dot->width(), dot->sizeHint().width());
  QTest::qWait(50);  // painted
  EXPECT_EQ(dot->_label->toolTip(), dot->_label->text());
  EXPECT_EQ(dot->_label->text().size(), 200);
}

TEST(MainWindowFit, RowsThatDoNotFitTheScreenScrollUnderTheTopBar) {
  App a(named_targets(500));
  KORVANEApp& app = *a.app;
  ScrollingRows& rows = *app._rows_area;
  ASSERT_GT(rows.natural_window_size().height(), rows.screen_limit().height());
  EXPECT_EQ(app.height(), rows.screen_limit().height());
  EXPECT_TRUE(rows.bar()->isVisible());
  ASSERT_GT(rows.bar()->maximum(), 0);

  // START/STOP is outside the scrolling rows, whole, inside the window.
  EXPECT_FALSE(rows.isAncestorOf(app._btn_start));
  const QRect start(app._btn_start->mapTo(&app, QPoint(0, 0)), app._btn_start->size());
  EXPECT_TRUE(app.rect().contains(start)) << start.y() << " " << start.height();
  EXPECT_TRUE(app._btn_start->isVisible());

  // The wheel scrolls the rows; the bar at its end shows the last dot and the credit bar.
  QWheelEvent wheel(QPointF(50, 50), rows.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                    QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(rows.viewport(), &wheel);
  EXPECT_GT(rows.bar()->value(), 0);
  rows.bar()->setValue(rows.bar()->maximum());
  EXPECT_EQ(rows.verticalScrollBar()->value(), rows.bar()->maximum());
  TargetDot* last = a.dots().back();
  const QRect last_in_view(last->mapTo(rows.viewport(), QPoint(0, 0)), last->size());
  EXPECT_TRUE(rows.viewport()->rect().contains(last_in_view)) << last_in_view.y();
  // The bar lies over the rows' right margin, clear of every panel.
  EXPECT_GE(rows.bar()->geometry().left(), rows.width() - 12);
}

TEST(MainWindowFit, TheWindowFollowsATargetListChangedWhileItIsShown) {
  App a(named_targets(1));
  const QSize one = a.app->size();
  a.app->_refresh_dots(named_targets(500));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.app->_rows_area->bar()->isVisible(); }, 3000));
  a.settle();
  EXPECT_EQ(a.app->width(), one.width());
  EXPECT_EQ(a.app->height(), a.app->_rows_area->screen_limit().height());
  a.app->_refresh_dots(named_targets(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.app->size() == one; }, 3000)) << a.app->height();
  EXPECT_FALSE(a.app->_rows_area->bar()->isVisible());
}

}  // namespace
}  // namespace korvane
