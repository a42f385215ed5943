// The main window's labels that change while running (dB readout, BPM, beat number): a new
// reading relayouts nothing, the beat number looks exactly as a style-sheet coloured label, and
// a stopped poll pass repaints nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <vector>

#include "support/shown_app.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using Window = test::ShownApp;

// What the metronome gives the bar indicator for `beat` (-1 idle), as in core/beat/metronome.cpp.
BarColours bar_colours(int beat) {
  BarColours c;
  c.segment_fills.assign(Metronome::BEATS_PER_BAR, palette::ACCENT2);
  c.label_text = std::to_string(beat < 0 ? 1 : beat + 1);
  c.label_colour = beat < 0 ? palette::FG_DIM : beat == 0 ? palette::ACCENT : palette::GREEN;
  if (beat >= 0) c.segment_fills[static_cast<std::size_t>(beat)] = c.label_colour;
  return c;
}

// Counts the layout requests posted anywhere in the program while it lives.
class LayoutRequests : public QObject {
 public:
  LayoutRequests() { qApp->installEventFilter(this); }
  ~LayoutRequests() override { qApp->removeEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) ++count;
    return false;
  }
};

TEST(LiveLabels, NewReadingsBeatsAndBpmsOfTheSameWidthChangeNoLayout) {
  Window w;
  KORVANEApp& app = *w.app;
  app.controller().tempo()._apply_bpm(120.0);  // five characters wide from here on
  QTest::qWait(50);  // the relayout it asks for, one level after the other
  const QSize window = app.size();
  const QRect bpm = app._lbl_bpm->geometry();

  LayoutRequests requests;
  int beat = 0;
  for (double level : {0.25, 0.5, 0.125, 1.0, 0.01, 0.3}) {
    const std::vector<double> one = {level};
    app.controller().monitor()->current_levels.store(one);
    app._poll_ui();
    app.colour_bar(bar_colours(beat));
    beat = (beat + 1) % 4;
    app.controller().tempo()._apply_bpm(level < 0.2 ? 121.5 : 119.8);
    QApplication::processEvents();
  }
  EXPECT_EQ(app._vu_db_label->text(), QStringLiteral("-10.5 dB"));
  EXPECT_EQ(app._beat_num_label->text(), QStringLiteral("2"));
  EXPECT_EQ(requests.count, 0);
  EXPECT_EQ(app.size(), window);
  EXPECT_EQ(app._lbl_bpm->geometry(), bpm);

  // A BPM of another width does move the unit: the label takes its new natural size.
  app.controller().tempo()._apply_bpm(99.5);
  QApplication::processEvents();
  EXPECT_GT(requests.count, 0);
  EXPECT_EQ(app._lbl_bpm->size(), app._lbl_bpm->sizeHint());
  EXPECT_LT(app._lbl_bpm->width(), bpm.width());
}

QString latin1(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The label, pixel for pixel, against a label of the same text, font, alignment and size that is
// coloured by a style sheet.
void expect_styled_look(QLabel* label, std::string_view fg, std::string_view bg) {
  SCOPED_TRACE(label->text().toStdString());
  QLabel reference(label->text());
  reference.setFont(label->font());
  reference.setAlignment(label->alignment());
  reference.setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(latin1(fg), latin1(bg)));
  reference.setFixedSize(label->size());
  reference.ensurePolished();
  // Compared as RGB: one grab may carry an alpha channel the other has not.
  const QImage want = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage got = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(LiveLabels, EachLooksAsAStyleSheetColouredLabel) {
  Window w;
  KORVANEApp& app = *w.app;
  QApplication::processEvents();
  expect_styled_look(app._lbl_bpm, palette::FG, palette::PANEL_BG);
  expect_styled_look(app._vu_db_label, palette::FG_DIM, palette::PANEL_BG);
  app.controller().tempo()._apply_bpm(128.0);
  const std::vector<double> one = {0.25};
  app.controller().monitor()->current_levels.store(one);
  app._poll_ui();
  QApplication::processEvents();
  ASSERT_EQ(app._vu_db_label->text(), QStringLiteral("-12.0 dB"));
  expect_styled_look(app._lbl_bpm, palette::FG, palette::PANEL_BG);
  expect_styled_look(app._vu_db_label, palette::FG_DIM, palette::PANEL_BG);

  struct Beat {
    int beat;
    const char* text;
    std::string_view colour;
  };
  for (const Beat& b :
       {Beat{-1, "1", palette::FG_DIM}, Beat{0, "1", palette::ACCENT}, Beat{1, "2", palette::GREEN},
        Beat{3, "4", palette::GREEN}, Beat{-1, "1", palette::FG_DIM}}) {
    app.colour_bar(bar_colours(b.beat));
    QApplication::processEvents();
    ASSERT_EQ(app._beat_num_label->text(), QString::fromLatin1(b.text));
    expect_styled_look(app._beat_num_label, b.colour, palette::PANEL_BG);
  }

  // The engine monitor's octave badge and stability, idle and with a reading: on a monitor of the
  // test's own, since the window's poll passes draw the window's idle inputs on its monitor, and
  // on a slow (sanitized) build one comes due inside processEvents.
  AlgoMonitor m(nullptr);
  m.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m));
  const std::vector<double> none;
  for (const auto& [fix, stability] : {std::pair{"", -1.0}, std::pair{"\u00d72", 0.05},
                                       std::pair{"4:3", 3.0}, std::pair{"", -1.0}}) {
    m.update(none, none, {}, 0.5, fix, none, 60, 200, none, none, 0, stability);
    QApplication::processEvents();
    const MonitorLabelLook badge = AlgoMonitorDrawing::octave_badge(fix);
    ASSERT_EQ(m._fix_label->text(), QString::fromStdString(badge.text));
    expect_styled_look(m._fix_label, badge.fg, badge.bg);
    const MonitorLabelLook stab = AlgoMonitorDrawing::stability_look(stability);
    ASSERT_EQ(m._stab_label->text(), QString::fromStdString(stab.text));
    expect_styled_look(m._stab_label, stab.fg, stab.bg);
  }
}

TEST(LiveLabels, AStoppedPollPassRedrawsNoMeterItemsAndRepaintsNothing) {
  Window w;
  KORVANEApp& app = *w.app;
  app._poll_ui();
  QApplication::processEvents();
  const std::vector<MeterItem> items = app._vu_canvas->items();
  ASSERT_FALSE(items.empty());  // the grid

  // Paint events anywhere in the window after a few stopped passes.
  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++count;
      return false;
    }
  } paints;
  qApp->installEventFilter(&paints);
  for (int i = 0; i < 5; ++i) {
    app._poll_ui();
    QApplication::processEvents();
  }
  qApp->removeEventFilter(&paints);
  EXPECT_EQ(paints.count, 0);
  EXPECT_EQ(app._vu_canvas->items(), items);
  EXPECT_EQ(app._vu_db_label->text(), QStringLiteral("-\u221e  "));
}

}  // namespace
}  // namespace korvane
