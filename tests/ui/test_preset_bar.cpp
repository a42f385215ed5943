// The preset bar on the offscreen platform, with real settings files: the grid of buttons, the
// active look, wrapping, switching (record, file, running engine, status line), a failed save,
// keyboard use and refilling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "core/beat/manual_timers.h"
#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"
#include "ui/preset_button.h"
#include "ui/theme.h"

namespace korvane {
namespace {

const std::vector<std::string> FACTORY_NAMES = {"Auto",          "Rock / Live",   "Ballad / Slow",
                                                "Dance / House", "Hip-Hop / R&B", "Techno / D&B",
                                                "Latin"};

json::Object preset(int min_bpm, int max_bpm, int prior_bpm) {
  json::Object p;
  p.set("min_bpm", Number::whole(min_bpm));
  p.set("max_bpm", Number::whole(max_bpm));
  p.set("prior_bpm", Number::whole(prior_bpm));
  p.set("div2_gate", Number::whole(90));
  p.set("mul2_gate", Number::whole(155));
  return p;
}

json::Object presets_named(const std::vector<std::string>& names) {
  json::Object o;
  for (const std::string& n : names) o.set(n, preset(60, 200, 120));
  return o;
}

struct Fixture {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  ManualTimers timers;  // the window's timers, for a test that opens with simulated time
  QPointer<KORVANEApp> app;

  Fixture() { run_startup_actions(paths); }
  ~Fixture() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }

  // Starts the window on `cfg` written as the settings file (none written when absent).
  KORVANEApp& open(const std::optional<Config>& cfg = std::nullopt, bool simulated_time = false) {
    if (cfg) save_config(*cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    if (simulated_time) env.timers = &timers;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
    return *app;
  }

  // A run whose engine exists without audio hardware: PortAudio has no such device, so the
  // capture thread reports an error, which only the poll loop would turn into STOP and a box.
  // Callers check the engine before the event loop runs again.
  void start_without_audio() {
    app->config().audio_device_index = Number::whole(9999);
    app->controller().start();
    ASSERT_TRUE(app->controller().engine());
  }

  PresetButton* button(const std::string& name) const {
    for (const auto& [n, b] : app->_preset_btns) {
      if (n == name) return dynamic_cast<PresetButton*>(b);
    }
    return nullptr;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, b] : app->_preset_btns) out.push_back(n);
    return out;
  }
};

// The look as painted: the background colour at the button's corner and the label's text
// colour.
struct Look {
  QString bg, fg;
  bool operator==(const Look&) const = default;
};
void PrintTo(const Look& l, std::ostream* os) {
  *os << "{bg " << l.bg.toStdString() << ", text " << l.fg.toStdString() << "}";
}
Look look_of(PresetButton* b) {
  const QImage shot = b->grab().toImage();
  b->label()->ensurePolished();
  return {shot.pixelColor(1, 1).name(), b->label()->palette().color(QPalette::WindowText).name()};
}
const Look ACTIVE{theme::ACCENT, theme::DARK_BG};
const Look INACTIVE{theme::ACCENT2, theme::FG};

void click(PresetButton* b) {
  ASSERT_NE(b, nullptr);
  QTest::mouseClick(b, Qt::LeftButton);
}

std::string file_text(const Fixture& f) {
  return test::read_file(f.paths.config_file);
}

TEST(PresetBar, FactoryPresetsFillTwoRowsOfFourColumnsWithTheActiveOneHighlighted) {
  Fixture f;
  KORVANEApp& app = f.open();
  ASSERT_EQ(f.names(), FACTORY_NAMES);
  QWidget* panel = app._preset_bar_frame;
  // The panel holds the buttons and nothing else.
  EXPECT_EQ(panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 7);

  std::vector<QRect> r;
  for (const std::string& n : FACTORY_NAMES) r.push_back(f.button(n)->geometry());
  // Row 0: buttons 0 to 3 side by side, 4 px apart; row 1: 4 to 6 under them, 4 px below.
  EXPECT_EQ(r[0].topLeft(), QPoint(12, 4));
  for (int k = 1; k < 7; ++k) {
    SCOPED_TRACE(FACTORY_NAMES[k]);
    EXPECT_NEAR(r[k].width(), r[0].width(), 1);  // the odd pixels of the width go somewhere
    if (k % 4 == 0) {
      EXPECT_EQ(r[k].left(), r[0].left());
    } else {
      EXPECT_EQ(r[k].left(), r[k - 1].right() + 1 + 4);
    }
    EXPECT_EQ(r[k].top(), k < 4 ? r[0].top() : r[0].bottom() + 1 + 4);
  }
  // Stretched to four equal cells: 12 px inset, then cell + 4 px gap four times, then 12 px.
  EXPECT_NEAR(12 + 4 * (r[0].width() + 4) + 12, panel->width(), 3);
  EXPECT_EQ(r[6].bottom() + 1 + 4 + 4, panel->height());
  // The fourth cell of the second row stays empty.
  auto* grid = qobject_cast<QGridLayout*>(panel->layout());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->itemAtPosition(1, 3), nullptr);

  for (const std::string& n : FACTORY_NAMES) {
    SCOPED_TRACE(n);
    PresetButton* b = f.button(n);
    EXPECT_EQ(b->label()->text().toStdString(), n);  // "R&B" keeps its "&"
    EXPECT_EQ(b->label()->font(), theme::font_label());
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    // Inset 4 above and below the name.
    EXPECT_EQ(b->label()->geometry().top(), 4);
    EXPECT_EQ(b->height() - b->label()->geometry().bottom() - 1, 4);
    EXPECT_EQ(look_of(b), n == "Auto" ? ACTIVE : INACTIVE);
  }
}

TEST(PresetBar, RowsFollowThePresetMapAndOnlyTheActiveNameIsHighlighted) {
  struct Case {
    const char* what;
    std::vector<std::string> presets;
    std::string active;
    std::vector<int> per_row;  // buttons in each row
    int highlighted;           // position of the highlighted button, -1 for none
  };
  const std::vector<Case> cases = {
      {"five presets", {"A", "B", "C", "D", "E"}, "D", {4, 1}, 3},
      {"four presets fill one row", {"A", "B", "C", "D"}, "A", {4}, 0},
      {"active name matches no preset", FACTORY_NAMES, "Gone", {4, 3}, -1},
      {"active name differs in case", FACTORY_NAMES, "auto", {4, 3}, -1},
      {"no presets", {}, "Auto", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Config cfg;
    cfg.presets = presets_named(c.presets);
    cfg.preset = c.active;
    KORVANEApp& app = f.open(cfg);
    ASSERT_EQ(f.names(), c.presets);
    std::vector<int> per_row;
    int prev_top = -1;
    for (const std::string& n : c.presets) {
      const int top = f.button(n)->geometry().top();
      if (top != prev_top) per_row.push_back(0);
      ++per_row.back();
      prev_top = top;
    }
    EXPECT_EQ(per_row, c.per_row);
    for (std::size_t k = 0; k < c.presets.size(); ++k) {
      SCOPED_TRACE(c.presets[k]);
      PresetButton* b = f.button(c.presets[k]);
      EXPECT_NEAR(b->width(), f.button(c.presets[0])->width(), 1);  // every column alike
      EXPECT_EQ(look_of(b), static_cast<int>(k) == c.highlighted ? ACTIVE : INACTIVE);
    }
    if (c.presets.empty()) {
      // The empty panel shows its insets only.
      EXPECT_TRUE(app._preset_bar_frame->findChildren<QWidget*>().isEmpty());
      EXPECT_EQ(app._preset_bar_frame->height(), 4 + 4);
    }
  }
}

TEST(PresetBar, ALongNameWrapsAt90PixelsWithCentredLinesAndMakesItsRowTaller) {
  Fixture f;
  Config cfg;
  const std::string long_name = "Late night warm-up with strings and brass";
  cfg.presets = presets_named({"Auto", long_name, "Latin", "Rock", "Techno"});
  f.open(cfg);
  PresetButton* wrapped = f.button(long_name);
  const QStringList lines = wrapped->label()->text().split(QChar('\n'));
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines.join(QChar(' ')).toStdString(), long_name);  // broken at blanks only here
  const QFontMetrics fm(theme::font_label());
  for (const QString& line : lines) {
    EXPECT_LE(fm.horizontalAdvance(line), PresetButton::WRAP_PX) << line.toStdString();
  }
  EXPECT_TRUE(wrapped->label()->alignment() & Qt::AlignHCenter);
  EXPECT_NEAR(wrapped->label()->geometry().center().x(), wrapped->width() / 2, 1);

  // Its row is taller than a one-line row, and the next row starts below the tall button.
  PresetButton* short_one = f.button("Auto");
  PresetButton* next_row = f.button("Techno");
  EXPECT_EQ(short_one->label()->text(), QStringLiteral("Auto"));
  EXPECT_GE(wrapped->height(), short_one->height() + 2 * fm.lineSpacing());
  EXPECT_EQ(next_row->height(), short_one->height());
  EXPECT_EQ(next_row->geometry().top(), wrapped->geometry().bottom() + 1 + 4);

  // A single word wider than the wrap width is broken inside itself.
  const QString word(40, QChar('W'));
  const QStringList parts = wrap_lines(word, theme::font_label(), PresetButton::WRAP_PX);
  ASSERT_GE(parts.size(), 2);
  EXPECT_EQ(parts.join(QString()), word);
  for (const QString& p : parts) EXPECT_LE(fm.horizontalAdvance(p), PresetButton::WRAP_PX);
}

TEST(PresetBar, ASwitchWritesTheRecordAndTheFileAndTouchesNothingElse) {
  Fixture f;
  KORVANEApp& app = f.open();
  app._btn_mul2->click();
  const QString bpm_text = app._lbl_bpm->text();
  click(f.button("Hip-Hop / R&B"));
  Config want;
  want.preset = "Hip-Hop / R&B";
  // Copied with their kind: the factory values are whole numbers.
  want.min_bpm = Number::whole(70);
  want.max_bpm = Number::whole(115);
  want.prior_bpm = Number::whole(90);
  want.mul2_gate = Number::whole(115);
  want.div2_gate = Number::whole(80);
  EXPECT_EQ(config_text(app.config()), config_text(want));
  EXPECT_EQ(file_text(f), config_text(want));
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Hip-Hop / R&B"));
  EXPECT_EQ(look_of(f.button("Hip-Hop / R&B")), ACTIVE);
  EXPECT_EQ(look_of(f.button("Auto")), INACTIVE);
  EXPECT_EQ(app.controller().tempo().bpm_factor(), 2.0);
  EXPECT_EQ(app._lbl_bpm->text(), bpm_text);
  EXPECT_FALSE(app.running());
}

TEST(PresetBar, TheSecondOfTwoQuickSwitchesReplacesTheFirstAndReverts2000MsAfterIt) {
  Fixture f;
  KORVANEApp& app = f.open(std::nullopt, /*simulated_time=*/true);
  click(f.button("Rock / Live"));
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Rock / Live"));
  f.timers.advance(1.0);
  click(f.button("Latin"));
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Latin"));
  // Past the first message's 2 s the second one is still up.
  f.timers.advance(1.3);
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Latin"));
  f.timers.advance(0.699);
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Latin"));  // not the 3 s of others
  f.timers.advance(0.002);
  EXPECT_EQ(app.status_line(), QStringLiteral("Stopped."));
  EXPECT_EQ(app.config().preset, "Latin");
}

TEST(PresetBar, WhileRunningTheEngineIsRetunedWithoutARestartAlsoWhenTheSaveFails) {
  Fixture f;
  KORVANEApp& app = f.open();
  f.start_without_audio();
  const BPMEngine* engine = app.controller().engine();
  const std::shared_ptr<RunToken> run = app.controller().run();
  auto values = [&] {
    return std::vector<double>{engine->min_bpm(), engine->max_bpm(), engine->prior_bpm(),
                               engine->mul2_gate(), engine->div2_gate()};
  };
  EXPECT_EQ(values(), (std::vector<double>{60, 200, 120, 155, 90}));

  click(f.button("Techno / D&B"));
  EXPECT_EQ(app.controller().engine(), engine);
  EXPECT_EQ(app.controller().run(), run);
  EXPECT_TRUE(app.running());
  // Minimum, maximum, prior, x2 gate, /2 gate.
  EXPECT_EQ(values(), (std::vector<double>{130, 185, 158, 185, 90}));
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Techno / D&B"));
  const Config saved = load_config(f.paths);
  EXPECT_EQ(saved.preset, "Techno / D&B");
  EXPECT_EQ(saved.prior_bpm, Number::whole(158));

  // A file where the settings folder should be: the next switch cannot be saved.
  std::filesystem::remove_all(f.paths.cfg_dir);
  test::write_file(f.paths.cfg_dir, "not a folder");
  click(f.button("Latin"));
  EXPECT_EQ(values(), (std::vector<double>{85, 125, 100, 128, 90}));
  EXPECT_EQ(app.config().preset, "Latin");
  EXPECT_EQ(look_of(f.button("Latin")), ACTIVE);
  EXPECT_EQ(look_of(f.button("Techno / D&B")), INACTIVE);
  EXPECT_TRUE(app.status_line().startsWith(QStringLiteral("Cannot save settings: ")))
      << app.status_line().toStdString();
}

TEST(PresetBar, AFailedSaveIsSaidForThreeSecondsInsteadOfThePresetMessage) {
  Fixture f;
  KORVANEApp& app = f.open(std::nullopt, /*simulated_time=*/true);
  std::filesystem::remove_all(f.paths.cfg_dir);
  test::write_file(f.paths.cfg_dir, "not a folder");
  click(f.button("Ballad / Slow"));
  const QString failure = app.status_line();
  EXPECT_TRUE(failure.startsWith(QStringLiteral("Cannot save settings: ")))
      << failure.toStdString();
  EXPECT_EQ(app.config().preset, "Ballad / Slow");
  EXPECT_EQ(app.config().min_bpm, Number::whole(50));
  EXPECT_EQ(look_of(f.button("Ballad / Slow")), ACTIVE);
  f.timers.advance(2.999);
  EXPECT_EQ(app.status_line(), failure);
  f.timers.advance(0.002);
  EXPECT_EQ(app.status_line(), QStringLiteral("Stopped."));
  // The folder is back: the exit save writes the switch.
  std::filesystem::remove(f.paths.cfg_dir);
  std::filesystem::create_directories(f.paths.cfg_dir);
  app._on_close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.app.isNull(); }, 3000));
  EXPECT_EQ(load_config(f.paths).preset, "Ballad / Slow");
}

TEST(PresetBar, PressingTheActivePresetAppliesItAgain) {
  Fixture f;
  Config cfg;
  // The active preset was edited after it was applied: the fields still hold the old values.
  cfg.presets.find("Auto")->as_object().set("min_bpm", Number::whole(64));
  KORVANEApp& app = f.open(cfg);
  f.start_without_audio();
  std::filesystem::remove(f.paths.config_file);
  app.controller().set_status_transient("something else");
  click(f.button("Auto"));
  EXPECT_EQ(app.config().min_bpm, Number::whole(64));
  EXPECT_EQ(app.controller().engine()->min_bpm(), 64.0);
  EXPECT_EQ(load_config(f.paths).min_bpm, Number::whole(64));
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Auto"));
  EXPECT_EQ(look_of(f.button("Auto")), ACTIVE);
}

TEST(PresetBar, HandEditedPresetsOfTheWrongKindKeepTheFieldsTheyCannotFill) {
  Fixture f;
  test::write_file(f.paths.config_file, R"({
  "min_bpm": 61.5,
  "presets": {
    "Odd": {"min_bpm": "fast", "max_bpm": 150.5, "prior_bpm": null, "mul2_gate": NaN,
            "div2_gate": 0},
    "Text": "not a preset",
    "Zero": {"min_bpm": 0, "max_bpm": 0, "prior_bpm": 0, "mul2_gate": 0, "div2_gate": 0}
  }
})");
  KORVANEApp& app = f.open();
  ASSERT_EQ(f.names(), (std::vector<std::string>{"Odd", "Text", "Zero"}));
  f.start_without_audio();
  click(f.button("Odd"));
  const Config& c = app.config();
  EXPECT_EQ(c.preset, "Odd");
  EXPECT_EQ(c.min_bpm, Number::real(61.5));  // a text is no number
  EXPECT_EQ(c.max_bpm, Number::real(150.5));
  EXPECT_EQ(c.prior_bpm, Number::real(120.0));  // null neither
  EXPECT_TRUE(std::isnan(c.mul2_gate.as_double()));
  EXPECT_EQ(c.div2_gate, Number::whole(0));
  // The engine gets what the record holds; it keeps its last estimate for values like these.
  EXPECT_EQ(app.controller().engine()->min_bpm(), 61.5);
  EXPECT_EQ(app.controller().engine()->max_bpm(), 150.5);
  EXPECT_TRUE(std::isnan(app.controller().engine()->mul2_gate()));

  // An entry that is no parameter map at all: the name becomes active, the fields stay.
  const std::string before = config_text(c);
  click(f.button("Text"));
  EXPECT_EQ(c.preset, "Text");
  Config expect = c;
  expect.preset = "Odd";
  EXPECT_EQ(config_text(expect), before);
  EXPECT_EQ(look_of(f.button("Text")), ACTIVE);
  EXPECT_EQ(app.status_line(), QStringLiteral("Preset: Text"));

  click(f.button("Zero"));
  EXPECT_EQ(app.controller().engine()->max_bpm(), 0.0);
  EXPECT_EQ(load_config(f.paths).max_bpm, Number::whole(0));
}

TEST(PresetBar, AClickLeavesNoFocusOnTheButtonAndTabAndSpaceOperateIt) {
  Fixture f;
  KORVANEApp& app = f.open();
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  PresetButton* rock = f.button("Rock / Live");
  QSignalSpy clicks(rock, &QPushButton::clicked);
  QTest::mouseClick(rock, Qt::LeftButton);
  ASSERT_EQ(clicks.count(), 1);
  EXPECT_NE(QApplication::focusWidget(), rock);
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &app;
  QTest::keyClick(target, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 1) << "Space pressed the clicked button again";

  // The keyboard reaches it: Tab focus, then Space presses it.
  EXPECT_TRUE(rock->focusPolicy() & Qt::TabFocus);
  PresetButton* latin = f.button("Latin");
  latin->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), latin);
  QTest::keyClick(latin, Qt::Key_Space);
  EXPECT_EQ(app.config().preset, "Latin");
}

TEST(PresetBar, RefillingShowsTheNewPresetsAndAClickMayRefillUnderItsOwnButton) {
  Fixture f;
  KORVANEApp& app = f.open();
  const int one_row_height = f.button("Auto")->height() + 4 + 4 + 4;
  const int column_width = f.button("Auto")->width();
  QPointer<PresetButton> old_auto = f.button("Auto");

  // What the settings window may leave: presets removed and added, the active one new.
  json::Object presets;
  presets.set("Auto", preset(60, 200, 120));
  presets.set("Club", preset(120, 135, 128));
  app.config().presets = presets;
  app.config().preset = "Club";
  // Refilled from inside a click on one of the buttons being replaced.
  QObject::connect(old_auto, &QPushButton::clicked, &app, [&] { app._fill_preset_bar(); });
  click(old_auto);
  EXPECT_EQ(app.config().preset, "Auto");  // the click's own switch ran first
  ASSERT_EQ(f.names(), (std::vector<std::string>{"Auto", "Club"}));
  EXPECT_NE(f.button("Auto"), old_auto.data());
  ASSERT_FALSE(old_auto.isNull());  // still alive until the event loop deletes it
  EXPECT_TRUE(old_auto->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_auto.isNull());
  EXPECT_EQ(app._preset_bar_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 2);
  QTest::qWait(20);  // the new buttons are shown and laid out
  EXPECT_EQ(look_of(f.button("Auto")), ACTIVE);
  EXPECT_EQ(look_of(f.button("Club")), INACTIVE);

  // The grid shrank to one row; the two buttons still take a quarter of the width each (the
  // empty columns have no gaps to give, so a few pixels more).
  EXPECT_EQ(app._preset_bar_frame->height(), one_row_height);
  EXPECT_NEAR(f.button("Auto")->width(), column_width, 4);
  EXPECT_NEAR(f.button("Club")->width(), column_width, 4);
  click(f.button("Club"));
  EXPECT_EQ(app.config().min_bpm, Number::whole(120));
}

}  // namespace
}  // namespace korvane
