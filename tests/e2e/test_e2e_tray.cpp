// Tray mode of the real program on a real X server (Xvfb) with a window manager (jwm), driven
// by xdotool as an operator's mouse and keyboard. With jwm's tray: minimising withdraws the
// window and a tray icon appears; a click on the icon brings the window back; the next minimise
// makes a new icon; "Quit" from the icon's menu saves the settings, deletes the icon file and
// ends the program; the window comes back where it was. A settings window or the About box open
// at the minimise blocks neither the icon nor its menu, and comes back with the window. Without a
// tray (jwm with no tray area for icons, so minimising still works): minimising leaves an
// ordinary minimised window, which still has the program's icon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/x_desktop.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
constexpr auto WAIT = DESKTOP_WAIT;

TEST(TrayE2E, MinimiseWithdrawsIntoTheTrayAClickRestoresAndQuitFromTheMenuSavesAndExits) {
  Desktop d(true);
  ASSERT_FALSE(d.main_wid.empty());
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty());
  const std::vector<fs::path> icon_file = icon_files(d.tmp);
  ASSERT_EQ(icon_file.size(), 1u) << d.log();
  EXPECT_TRUE(tray_icons(tray).empty());
  const XRect placed = client_rect(d.main_wid);

  // Minimise: no window on screen, none in the task list (withdrawn), an icon in the tray.
  run("xdotool windowminimize " + d.main_wid);
  std::vector<std::string> icons;
  ASSERT_TRUE(wait_for([&] {
    icons = tray_icons(tray);
    return icons.size() == 1 && visible_main_window().empty() && wm_state(d.main_wid).empty();
  })) << "icons "
      << icons.size() << ", state '" << wm_state(d.main_wid) << "'; " << d.log();
  const std::string first_icon = icons[0];

  // A click on the icon: the window is back in its normal state and the icon is gone.
  ASSERT_TRUE(wait_for([&] { return viewable(first_icon); }));
  click_centre(first_icon, 1);
  ASSERT_TRUE(wait_for([&] {
    return visible_main_window() == d.main_wid && wm_state(d.main_wid) == "Normal" &&
           tray_icons(tray).empty();
  })) << d.log();
  EXPECT_EQ(client_rect(d.main_wid), placed) << "the window moved on its way through the tray";

  // Minimised again: a new icon.
  std::this_thread::sleep_for(500ms);
  run("xdotool windowminimize " + d.main_wid);
  ASSERT_TRUE(wait_for([&] {
    icons = tray_icons(tray);
    return icons.size() == 1 && visible_main_window().empty();
  })) << d.log();
  EXPECT_NE(icons[0], first_icon);
  ASSERT_TRUE(wait_for([&] { return viewable(icons[0]); }));
  click_centre(icons[0], 1);
  ASSERT_TRUE(wait_for([&] { return visible_main_window() == d.main_wid; })) << d.log();
  EXPECT_EQ(client_rect(d.main_wid), placed) << "the window moved on its second round trip";
  std::this_thread::sleep_for(500ms);
  run("xdotool windowminimize " + d.main_wid);
  ASSERT_TRUE(wait_for([&] {
    icons = tray_icons(tray);
    return icons.size() == 1 && visible_main_window().empty();
  })) << d.log();

  // "Quit", the last item, from the icon's menu by keyboard.
  fs::remove(d.paths.config_file);
  ASSERT_TRUE(wait_for([&] { return viewable(icons[0]); }));
  click_centre(icons[0], 3);
  ASSERT_TRUE(wait_for([] { return !open_menu().empty(); })) << d.log();
  std::this_thread::sleep_for(300ms);
  run("xdotool key Up Return");
  const std::optional<int> status = d.app.wait_exit(WAIT);
  ASSERT_TRUE(status.has_value()) << "the program did not end; " << d.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(fs::exists(d.paths.config_file));
  EXPECT_FALSE(fs::exists(icon_file[0]));
}

TEST(TrayE2E, WithADialogOpenTheTrayMenuWorksAndAClickBringsBackTheWindowWithItsDialog) {
  struct Case {
    const char* button;
    int x;  // of the button in the top bar: "?" first, then "⚙"
    const char* title;
  };
  for (const Case& c : {Case{"settings", 56, "^Settings$"}, Case{"about", 20, "^About KORVANE$"}}) {
    SCOPED_TRACE(c.button);
    Desktop d(true);
    ASSERT_FALSE(d.main_wid.empty());
    const std::string tray = tray_window();
    ASSERT_FALSE(tray.empty());
    click_at(d.main_wid, c.x, 18);
    std::string dialog;
    ASSERT_TRUE(wait_for([&] {
      dialog = visible_window(c.title);
      return !dialog.empty();
    })) << d.log();
    std::this_thread::sleep_for(500ms);

    // Both windows leave the screen; the icon stands for them.
    run("xdotool windowminimize " + d.main_wid);
    std::vector<std::string> icons;
    ASSERT_TRUE(wait_for([&] {
      icons = tray_icons(tray);
      return icons.size() == 1 && visible_main_window().empty() && visible_window(c.title).empty();
    })) << d.log();

    // The menu opens and its "Start" (the second item) runs: START writes the settings file.
    fs::remove(d.paths.config_file);
    ASSERT_TRUE(wait_for([&] { return viewable(icons[0]); }));
    click_centre(icons[0], 3);
    ASSERT_TRUE(wait_for([] { return !open_menu().empty(); })) << "no menu; " << d.log();
    std::this_thread::sleep_for(300ms);
    run("xdotool key Down Down Return");
    EXPECT_TRUE(wait_for([&] { return fs::exists(d.paths.config_file); }))
        << "the menu's Start did not run; " << d.log();

    // A click on the icon: the window and its dialog are back.
    ASSERT_TRUE(wait_for([] { return open_menu().empty(); }));
    click_centre(icons[0], 1);
    EXPECT_TRUE(wait_for([&] {
      return visible_main_window() == d.main_wid && wm_state(d.main_wid) == "Normal" &&
             visible_window(c.title) == dialog && wm_state(dialog) == "Normal" &&
             tray_icons(tray).empty();
    })) << "main '"
        << wm_state(d.main_wid) << "', dialog '" << wm_state(dialog) << "'; " << d.log();
  }
}

TEST(TrayE2E, WithoutATrayMinimisingLeavesAMinimisedWindowWithTheProgramsIcon) {
  Desktop d(false);
  ASSERT_FALSE(d.main_wid.empty());
  EXPECT_EQ(icon_files(d.tmp).size(), 1u) << d.log();
  EXPECT_NE(run("xprop -id " + d.main_wid + " _NET_WM_ICON").find("Icon ("), std::string::npos)
      << "the window has no icon";
  run("xdotool windowminimize " + d.main_wid);
  ASSERT_TRUE(wait_for([&] { return wm_state(d.main_wid) == "Iconic"; })) << d.log();
  // A withdrawal would follow at once; the window stays minimised.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wm_state(d.main_wid), "Iconic");
  for (const XWindow& w : window_tree()) {
    if (w.name == "KORVANE") {
      EXPECT_FALSE(viewable(w.id)) << "a window on screen: " << w.id;
    }
  }
  const int status = d.app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvane
