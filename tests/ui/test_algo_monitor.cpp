// The engine monitor in the main window on the offscreen platform: its place and rows in the
// " Engine " frame, a poll pass that paints the run's data (and repaints nothing when nothing
// changed), the idle look after STOP, and the cost of one pass with full data.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/config/config.h"
#include "support/shown_app.h"
#include "support/test_support.h"
#include "ui/algo_monitor.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

struct Window : test::ShownApp {
  AlgoMonitor& monitor() { return *app->_algo_monitor; }
};

// What a running engine leaves in the monitor data: more ODF values than the history keeps, a
// full BPM history and a 200-point curve.
void fill_monitor_data(MonitorData& m, int shift = 0) {
  for (int i = 0; i < 600; ++i) {
    const double x = 0.1 * (i + shift);
    m.append_odf(0.5 + 0.5 * std::sin(x), 0.6, (i + shift) % 43 == 0);
  }
  for (int i = 0; i < 130; ++i) m.append_bpm(127.9 + 0.1 * ((i + shift) % 3));
  std::vector<double> scores(200), bpms(200);
  for (int i = 0; i < 200; ++i) {
    bpms[i] = 200.0 - 0.7 * i;  // the engine's order; the monitor data sorts it
    scores[i] = 1.0 + std::cos(0.05 * (i - 100 + shift));  // the peak inside the range
  }
  m.set_curve(scores, bpms);
  m.acf_conf.store(0.85);
  m.acf_fix.store(OctaveFix::kDouble);
}

int count_colour(const QImage& img, const char* colour) {
  const QColor want(colour);
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) n += img.pixelColor(x, y) == want;
  }
  return n;
}

std::vector<MonitorCanvas*> canvases(AlgoMonitor& m) {
  return {m._canvas, m._conf_canvas, m._bpm_hist_canvas, m._acf_canvas};
}

TEST(AlgoMonitorWidget, SitsInTheEngineFrameWithItsThreeRows) {
  Window w;
  AlgoMonitor& m = w.monitor();
  EXPECT_EQ(m.parentWidget(), w.app->_algo_frame);
  EXPECT_EQ(w.app->_algo_frame->title(), QStringLiteral(" Engine "));
  // Stretched over the frame's width, inside its insets.
  EXPECT_GE(m.width(), w.app->_algo_frame->width() - 2 * 6 - 2);
  EXPECT_TRUE(w.app->_algo_frame->rect().contains(m.geometry()));

  struct Row {
    const char* label;
    MonitorCanvas* canvas;
    int height;
  };
  const Row rows[] = {
      {"ODF", m._canvas, 56}, {"BPM", m._bpm_hist_canvas, 40}, {"ACF", m._acf_canvas, 40}};
  int previous_bottom = -1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    QLabel* label = nullptr;
    for (QLabel* l : m.findChildren<QLabel*>()) {
      if (l->text() == QLatin1String(r.label)) label = l;
    }
    ASSERT_NE(label, nullptr);
    const QRect c = r.canvas->geometry();
    EXPECT_EQ(c.height(), r.height);
    EXPECT_EQ(c.left(), label->geometry().right() + 1 + 4);
    EXPECT_GE(label->geometry().center().y(), c.top());
    EXPECT_LE(label->geometry().center().y(), c.bottom());
    if (previous_bottom >= 0) {
      EXPECT_GE(c.top(), previous_bottom + 1 + 3);  // 3 px between the rows
    }
    previous_bottom = std::max(c.bottom(), label->geometry().bottom());
  }
  // The two lower canvases reach the right edge, 4 px in; the trace ends 4 px before the column
  // of confidence, badge and stability.
  EXPECT_EQ(m._bpm_hist_canvas->geometry().right(), m.width() - 1 - 4);
  EXPECT_EQ(m._acf_canvas->geometry().right(), m.width() - 1 - 4);
  EXPECT_EQ(m._conf_canvas->size(), QSize(80, 20));
  EXPECT_LE(m._canvas->geometry().right() + 1 + 4, m._conf_canvas->geometry().left());
  EXPECT_LT(m._conf_canvas->geometry().bottom(), m._fix_label->geometry().top());
  EXPECT_LT(m._fix_label->geometry().bottom(), m._stab_label->geometry().top());
  EXPECT_EQ(m._fix_label->geometry().right(), m.width() - 1);
  EXPECT_EQ(m._fix_label->width(), m._stab_label->width());

  // Stopped: empty canvases, a bar reading 0 %, no badge, no stability. (The constructor's
  // pass ran before the window was laid out; a pass now draws the laid-out canvases.)
  w.app->_poll_ui();
  EXPECT_TRUE(m._canvas->drawing().items.empty());
  EXPECT_TRUE(m._bpm_hist_canvas->drawing().items.empty());
  EXPECT_TRUE(m._acf_canvas->drawing().items.empty());
  ASSERT_EQ(m._conf_canvas->drawing().items.size(), 1u);
  EXPECT_EQ(m._conf_canvas->drawing().items[0].text, "0%");
  EXPECT_EQ(m._fix_label->text(), QStringLiteral(" \u2014 "));
  EXPECT_EQ(m._stab_label->text(), QStringLiteral(" \u00b1-- "));
}

// In the font the canvases really paint with (a fallback font where the named one is missing),
// the trace's legend keeps "thr" clear of the beat marker and every label keeps a background.
TEST(AlgoMonitorWidget, TheLegendAndTheLabelsMakeRoomForTheFontInUse) {
  Window w;
  AlgoMonitor& m = w.monitor();
  fill_monitor_data(*w.app->controller().monitor());
  w.app->_poll_ui();
  const QFontMetrics fm(theme::font_tiny());
  const MonitorDrawing& odf = m._canvas->drawing();
  const MonitorItem *thr = nullptr, *marker = nullptr, *beat = nullptr, *legend = nullptr;
  for (const MonitorItem& it : odf.items) {
    if (it.kind == MonitorItem::Kind::kText && it.text == "thr") thr = &it;
    if (it.kind == MonitorItem::Kind::kText && it.text == "beat") beat = &it;
    if (it.kind == MonitorItem::Kind::kLine && it.y0 == 3 && it.y1 == 13) marker = &it;
    if (it.kind == MonitorItem::Kind::kRect && it.x0 == 2 && it.y0 == 2) legend = &it;
  }
  ASSERT_TRUE(thr && marker && beat && legend);
  EXPECT_LE(
      thr->x0 + fm.horizontalAdvance(QStringLiteral("thr")) + AlgoMonitorDrawing::LEGEND_GAP_PX,
      marker->x0)
      << theme::font_tiny().family().toStdString();
  EXPECT_LE(beat->x0 + fm.horizontalAdvance(QStringLiteral("beat")), legend->x1);
  // The BPM history's labels: last, each over a background as wide as its text.
  const MonitorDrawing& hist = m._bpm_hist_canvas->drawing();
  ASSERT_GE(hist.items.size(), 4u);
  for (std::size_t i = hist.items.size() - 4; i < hist.items.size(); i += 2) {
    const MonitorItem& bg = hist.items[i];
    const MonitorItem& label = hist.items[i + 1];
    ASSERT_EQ(label.kind, MonitorItem::Kind::kText);
    EXPECT_EQ(bg.fill, palette::DARK_BG);
    EXPECT_GE(bg.x1 - bg.x0, fm.horizontalAdvance(QString::fromStdString(label.text)))
        << label.text;
  }
}

TEST(AlgoMonitorWidget, APollPassPaintsTheRunsDataAndRepaintsOnlyWhatChanged) {
  Window w;
  AlgoMonitor& m = w.monitor();
  fill_monitor_data(*w.app->controller().monitor());
  std::vector<int> before;
  for (MonitorCanvas* c : canvases(m)) before.push_back(c->repaints_requested());
  w.app->_poll_ui();

  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(canvases(m)[i]->repaints_requested(), before[i] + 1) << "canvas " << i;
  }
  // The newest 512 values, one point per column of the trace canvas.
  const MonitorDrawing& odf = m._canvas->drawing();
  ASSERT_FALSE(odf.items.empty());
  EXPECT_EQ(odf.items[0].count, static_cast<std::uint32_t>(std::min(512, m._canvas->width()) + 2));
  EXPECT_EQ(m._fix_label->text(), QStringLiteral(" \u00d72 "));
  // The newest 20 BPM values: 127.9, 128.0, 128.1 in turn, spread 0.08.
  EXPECT_EQ(m._stab_label->text(), QStringLiteral("\u00b10.1 "));

  // What the canvases paint: the trace in green, the curve in violet with its dashed green peak
  // line, the confidence bar green, all inside the ACCENT2 border.
  const QImage trace = m._canvas->grab().toImage();
  EXPECT_GT(count_colour(trace, theme::GREEN), m._canvas->width() / 2);
  EXPECT_EQ(trace.pixelColor(0, 0), QColor(theme::ACCENT2));
  const QImage curve = m._acf_canvas->grab().toImage();
  EXPECT_GT(count_colour(curve, "#6040c0"), 100);
  const MonitorItem& peak_line =
      *std::find_if(m._acf_canvas->drawing().items.begin(), m._acf_canvas->drawing().items.end(),
                    [](const MonitorItem& it) { return it.dash_on > 0; });
  int green = 0;
  for (int y = 1; y < curve.height() - 1; ++y) {
    green += curve.pixelColor(peak_line.x0, y) == QColor(theme::GREEN);
  }
  EXPECT_GT(green, 0);
  EXPECT_LT(green, curve.height() - 2);  // dashes, not a solid line
  const QImage bar = m._conf_canvas->grab().toImage();
  EXPECT_EQ(bar.pixelColor(3, 3), QColor(theme::GREEN));
  EXPECT_EQ(bar.pixelColor(76, 3), QColor(theme::DARK_BG));  // 85 % of 80 px is 68 px

  // The same data again: no canvas asks for a repaint.
  w.app->_poll_ui();
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(canvases(m)[i]->repaints_requested(), before[i] + 1) << "canvas " << i;
  }

  // STOP drops the run's data: cleared canvases, "0%", no badge and no stability.
  w.app->controller().stop();
  w.app->_poll_ui();
  EXPECT_TRUE(m._canvas->drawing().items.empty());
  EXPECT_TRUE(m._bpm_hist_canvas->drawing().items.empty());
  EXPECT_TRUE(m._acf_canvas->drawing().items.empty());
  ASSERT_EQ(m._conf_canvas->drawing().items.size(), 1u);
  EXPECT_EQ(m._conf_canvas->drawing().items[0].text, "0%");
  EXPECT_EQ(m._fix_label->text(), QStringLiteral(" \u2014 "));
  EXPECT_EQ(m._stab_label->text(), QStringLiteral(" \u00b1-- "));
}

TEST(AlgoMonitorWidget, OnePassWithFullDataTakesAFractionOfThePollPeriod) {
  Window w;
  using Clock = std::chrono::steady_clock;
  constexpr int PASSES = 500;
  auto per_pass_us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / PASSES;
  };

  // Data that changes on every pass, as while running: every picture is recomputed and replaced.
  Clock::duration changing{};
  for (int i = 0; i < PASSES; ++i) {
    fill_monitor_data(*w.app->controller().monitor(), i);
    const auto t0 = Clock::now();
    w.app->_update_algo_monitor();
    changing += Clock::now() - t0;
  }
  // The same data every pass, as while stopped or between blocks: computed, compared, kept.
  const auto t0 = Clock::now();
  for (int i = 0; i < PASSES; ++i) w.app->_update_algo_monitor();
  const Clock::duration unchanged = Clock::now() - t0;
  // Painting all four canvases once.
  const auto t1 = Clock::now();
  for (int i = 0; i < PASSES; ++i) {
    for (MonitorCanvas* c : canvases(w.monitor())) c->repaint();
  }
  const Clock::duration painting = Clock::now() - t1;

  std::printf(
      "engine monitor pass: %.1f us with changing data, %.1f us unchanged; painting the "
      "four canvases %.1f us (trace canvas %d px wide)\n",
      per_pass_us(changing), per_pass_us(unchanged), per_pass_us(painting),
      w.monitor()._canvas->width());
  RecordProperty("pass_us_changing", std::to_string(per_pass_us(changing)));
  RecordProperty("pass_us_unchanged", std::to_string(per_pass_us(unchanged)));
  RecordProperty("paint_us", std::to_string(per_pass_us(painting)));
  // A loose bound that sanitizer builds meet too: a quarter of the 20 ms poll period.
  EXPECT_LT(per_pass_us(changing), 5000.0);
}

// Without a trace (stopped) the same inputs are not drawn again; any other input, or a canvas
// of another size, is.
TEST(AlgoMonitorWidget, APassWithoutATraceRedrawsOnlyForOtherInputsOrSizes) {
  Window w;
  AlgoMonitor& m = w.monitor();
  const std::vector<double> none;
  std::vector<double> hist(40, 128.0), scores(100), bpms(100);
  for (int i = 0; i < 100; ++i) {
    bpms[i] = 60.0 + 1.4 * i;
    scores[i] = 1.0 + std::cos(0.1 * (i - 50));
  }
  auto pass = [&](double conf, double bpm_max) {
    m.update(none, none, {}, conf, "", hist, 60, bpm_max, scores, bpms, 130, 0.2);
  };
  auto repaints = [&] {
    std::vector<int> n;
    for (MonitorCanvas* c : canvases(m)) n.push_back(c->repaints_requested());
    return n;
  };
  pass(0.5, 200);
  const std::vector<int> first = repaints();
  const MonitorDrawing acf = m._acf_canvas->drawing();
  ASSERT_FALSE(acf.items.empty());
  pass(0.5, 200);
  EXPECT_EQ(repaints(), first);

  pass(0.6, 200);  // another confidence: its bar only
  std::vector<int> want = first;
  ++want[1];
  EXPECT_EQ(repaints(), want);
  pass(0.6, 180);  // another range: the curve
  EXPECT_GT(repaints()[3], want[3]);

  pass(0.6, 200);
  EXPECT_EQ(repaints()[3], want[3] + 2);  // and back

  // A monitor drawn before it was first shown draws its canvases again once they have a size.
  AlgoMonitor hidden(nullptr);
  hidden.resize(m.size());
  hidden.update(none, none, {}, 0.6, "", hist, 60, 200, scores, bpms, 130, 0.2);
  const MonitorDrawing tiny = hidden._acf_canvas->drawing();
  const int drawn = hidden._acf_canvas->repaints_requested();
  hidden.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&hidden));
  hidden.update(none, none, {}, 0.6, "", hist, 60, 200, scores, bpms, 130, 0.2);
  EXPECT_EQ(hidden._acf_canvas->repaints_requested(), drawn + 1);
  EXPECT_FALSE(hidden._acf_canvas->drawing() == tiny);
}

}  // namespace
}  // namespace korvane
