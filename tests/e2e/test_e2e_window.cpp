// The main window of the real program among its dialogs, on a real X server (Xvfb) with a window
// manager (jwm), driven by xdotool: the About box is centred on the window's client area and has
// the program's icon; the window manager's close request ends the program also while the
// settings window is open; and the digit keys switch presets in the main window only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/x_desktop.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

// The top bar's buttons, in the client area: "?" first, then "⚙".
constexpr int ABOUT_X = 20;
constexpr int SETTINGS_X = 56;
constexpr int TOP_BAR_Y = 18;

std::string open_dialog(const Desktop& d, int x, const std::string& title) {
  click_at(d.main_wid, x, TOP_BAR_Y);
  std::string wid;
  EXPECT_TRUE(wait_for([&] {
    wid = visible_window(title);
    return !wid.empty();
  })) << d.log();
  return wid;
}

TEST(WindowE2E, TheAboutBoxIsCentredOnTheClientAreaAndHasTheIcon) {
  Desktop d(false);
  ASSERT_FALSE(d.main_wid.empty());
  const std::string about = open_dialog(d, ABOUT_X, "^About KORVANE$");
  ASSERT_FALSE(about.empty());
  // Placed once the window manager has framed it; its place does not change after that.
  XRect box;
  ASSERT_TRUE(wait_for([&] {
    const XRect before = client_rect(about);
    std::this_thread::sleep_for(300ms);
    box = client_rect(about);
    return wm_state(about) == "Normal" && box == before;
  }));
  const XRect main = client_rect(d.main_wid);
  EXPECT_NEAR(box.x + box.width / 2.0, main.x + main.width / 2.0, 1.0);
  EXPECT_NEAR(box.y + box.height / 2.0, main.y + main.height / 2.0, 1.0);
  EXPECT_NE(run("xprop -id " + about + " _NET_WM_ICON").find("Icon ("), std::string::npos)
      << "the About box has no icon";
}

TEST(WindowE2E, ClosingTheWindowWithTheSettingsWindowOpenEndsTheProgramAndWritesTheSettings) {
  Desktop d(false);
  ASSERT_FALSE(d.main_wid.empty());
  ASSERT_FALSE(open_dialog(d, SETTINGS_X, "^Settings$").empty());
  std::this_thread::sleep_for(500ms);
  fs::remove(d.paths.config_file);
  // The window manager's close (WM_DELETE_WINDOW) on the main window.
  run("xdotool windowactivate --sync " + d.main_wid);
  run("xdotool key alt+F4");
  const std::optional<int> status = d.app.wait_exit(DESKTOP_WAIT);
  ASSERT_TRUE(status.has_value()) << "the close was ignored; " << d.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(fs::exists(d.paths.config_file));
  EXPECT_TRUE(icon_files(d.tmp).empty());
}

TEST(WindowE2E, ADigitSwitchesToItsPresetInTheMainWindowOnlyAndIsSaved) {
  Desktop d(false);
  ASSERT_FALSE(d.main_wid.empty());
  const json::Object presets = Config{}.presets;
  ASSERT_GE(presets.size(), 2u);
  const std::string second = presets.begin()[1].first;
  fs::remove(d.paths.config_file);
  run("xdotool windowactivate --sync " + d.main_wid);
  run("xdotool key 2");
  ASSERT_TRUE(wait_for([&] { return fs::exists(d.paths.config_file); }))
      << "the key switched no preset; " << d.log();
  EXPECT_EQ(load_config(d.paths).preset, second);

  // Typed into the settings window, a digit is text there.
  const std::string settings = open_dialog(d, SETTINGS_X, "^Settings$");
  ASSERT_FALSE(settings.empty());
  std::this_thread::sleep_for(500ms);
  fs::remove(d.paths.config_file);
  run("xdotool key 3");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(d.paths.config_file)) << "the key reached the main window";
}

}  // namespace
}  // namespace korvane
