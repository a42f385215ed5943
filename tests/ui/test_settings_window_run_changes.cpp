// A Save while running renews only what its changes reach: the run (and with it the engine's
// window) goes on through a change of the auto-lock threshold, an override or the preset's name,
// and a new run starts only for a setting the engine reads.
#include <QComboBox>

#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

using test::SettingsFixture;

struct Case {
  const char* what;
  std::function<void(SettingsWindow&)> edit;
  bool new_run;
};

TEST(SettingsWindowRunChanges, ASaveWhileRunningRestartsTheEngineOnlyForWhatItReads) {
  const Case cases[] = {
      {"auto-lock threshold", [](SettingsWindow& w) { w._conf_lock_e->setText("40"); }, false},
      {"tap hold", [](SettingsWindow& w) { w._tap_secs_e->setText("6"); }, false},
      {"preset name", [](SettingsWindow& w) { w._preset_name_e->setText("Renamed"); }, false},
      {"smoothing", [](SettingsWindow& w) { w._smooth_cb->setCurrentText("8"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f;
    KORVANEApp& app = f.open();
    f.start_silent_run();
    const std::shared_ptr<RunToken> run = app.run();
    SettingsWindow* w = f.press_settings();
    ASSERT_NE(w, nullptr);
    c.edit(*w);
    w->_save_btn->click();
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(app.run());
    EXPECT_EQ(app.run() != run, c.new_run);
    // The running adapters judge the auto-lock by the saved threshold either way.
    EXPECT_EQ(app.run()->auto_lock_confidence.load(),
              app.config().auto_lock_confidence.as_double());
    EXPECT_EQ(app.engine()->smoothing(), app.config().smoothing.as_int());
  }
}

}  // namespace
}  // namespace korvane
