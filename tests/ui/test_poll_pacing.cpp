// The poll loop's pacing: repaints asked for during a pass wait for the next frame while what
// the widgets hold is current at once; a stopped window rests its loop and an event put from
// another thread wakes it, and a hurry brings a pass at once; the UI timers serve many starts with
// reused timers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <thread>
#include <vector>

#include "support/shown_app.h"
#include "ui/frame_pacer.h"
#include "ui/poll_loop.h"
#include "ui/korvane_app.h"
#include "ui/qt_ui_timers.h"

namespace korvane {
namespace {

// Counts the paint events of one widget.
class Paints : public QObject {
 public:
  explicit Paints(QWidget* w) { w->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

TEST(FramePacer, RepaintsOfAPassSoonAfterAFrameWaitForTheNextFrame) {
  QWidget top;
  auto* canvas = new QWidget(&top);
  canvas->setFixedSize(40, 20);
  auto* label = new QLabel(QStringLiteral("a"), &top);
  label->move(0, 30);
  top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
  Paints canvas_paints(canvas), label_paints(label);
  FramePacer pacer;

  // The first pass is a frame: it paints at once.
  pacer.begin_pass();
  pacer.request(canvas);
  EXPECT_FALSE(pacer.end_pass());
  QApplication::processEvents();
  EXPECT_EQ(canvas_paints.count, 1);

  // Right after it, a pass only records: the label holds its new text, nothing paints.
  pacer.begin_pass();
  pacer.request(canvas);
  pacer.set_text(label, QStringLiteral("b"));
  EXPECT_TRUE(pacer.end_pass());
  EXPECT_EQ(label->text(), QStringLiteral("b"));
  QApplication::processEvents();
  EXPECT_EQ(canvas_paints.count, 1);
  EXPECT_EQ(label_paints.count, 0);

  // A pass once the frame time has passed paints both, though it asks for nothing itself.
  QTest::qWait(FramePacer::FRAME_MS + 5);
  const int label_before = label_paints.count;
  pacer.begin_pass();
  EXPECT_FALSE(pacer.end_pass());
  QApplication::processEvents();
  EXPECT_EQ(canvas_paints.count, 2);
  EXPECT_EQ(label_paints.count, label_before + 1);
  EXPECT_TRUE(label->updatesEnabled());

  // Outside a pass a request paints at once.
  pacer.set_text(label, QStringLiteral("c"));
  pacer.request(canvas);
  QApplication::processEvents();
  EXPECT_EQ(canvas_paints.count, 3);
  EXPECT_EQ(label_paints.count, label_before + 2);
}

TEST(PollPacing, AStoppedWindowRestsAndAnEventFromAnotherThreadWakesItAtOnce) {
  test::ShownApp w;
  KORVANEApp& app = *w.app;
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.poll_resting(); }, 5000));

  QElapsedTimer since_put;
  std::thread([&] {
    since_put.start();
    app.controller().ui_queue()->put(TcpStatusEvent{"desk", false});
  }).join();
  EXPECT_FALSE(app.poll_resting());  // the put itself took the loop out of its rest
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return app.controller().tcp_status().count("desk") == 1; }, 5000));
  // Handled by a pass the wake brought forward, not by the slow pass of a resting loop.
  EXPECT_LT(since_put.elapsed(), PollLoop::REST_MS);

  // With nothing more to do the loop rests again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.poll_resting(); }, 5000));
}

// A hurry from another thread (a MIDI controller's press) brings the next pass forward whether the
// loop rests or runs at its pace: a TAP is timed by the pass that handles it.
TEST(PollPacing, AHurryFromAnotherThreadBringsAPassAtOnceRestingOrNot) {
  for (bool rests : {false, true}) {
    SCOPED_TRACE(rests ? "resting" : "at its pace");
    QObject owner;
    constexpr int SLOW_MS = 400;  // the loop's pace, far longer than a hurried pass may take
    QElapsedTimer since;
    std::vector<qint64> passes;  // ms since the hurry
    PollLoop* loop = nullptr;
    PollLoop l(&owner, SLOW_MS, [&] {
      loop->begin_pass();
      passes.push_back(since.isValid() ? since.elapsed() : -1);
      loop->end_pass(rests, 0);
    });
    loop = &l;
    // The first pass is a woken one, which never rests; the second is at the loop's own pace.
    l.wake();
    ASSERT_TRUE(QTest::qWaitFor([&] { return passes.size() >= 2; }, 2000));
    EXPECT_EQ(l.resting(), rests);
    passes.clear();
    std::thread([&] {
      since.start();
      l.hurry_from_any_thread();
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !passes.empty(); }, 2000));
    EXPECT_LT(passes.front(), 100);
    l.close();
  }
}

TEST(QtUiTimers, ReusedTimersFireOnlyThePendingStarts) {
  QObject owner;
  QtUiTimers timers(&owner);
  std::vector<int> fired;
  // A chain that restarts itself from its own callback, beside starts that are cancelled.
  std::function<void()> chain = [&] {
    fired.push_back(static_cast<int>(fired.size()));
    if (fired.size() < 5) timers.start(1, chain);
  };
  timers.start(1, chain);
  for (int i = 0; i < 3; ++i) {
    const UiTimers::Id id = timers.start(1, [&] { fired.push_back(-1); });
    timers.cancel(id);
    timers.cancel(id);  // a second cancel does nothing
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() >= 5; }, 5000));
  QTest::qWait(20);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace korvane
