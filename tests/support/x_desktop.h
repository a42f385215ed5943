// A private desktop for the end-to-end tests: Xvfb with jwm (a panel at the bottom edge with the
// task list and, when asked, a tray for icons), the program on it with a home and a temporary
// folder of its own, and what an operator sees there, read with xwininfo, xprop and xdotool.
//
// The windows are found in `xwininfo -root -tree`: jwm's tray is the one child of its panel (the
// only window of jwm's that is PANEL_HEIGHT px high), and each tray icon is an X window of the
// program's, named "KORVANE", that the tray has taken in as its child.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane::test {

// Generous: the CI machine may have two cores and the tests run side by side.
inline constexpr std::chrono::milliseconds DESKTOP_WAIT{20000};

// Polls `done` every 100 ms (each look starts X clients) until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = DESKTOP_WAIT);

// One X window of `xwininfo -root -tree`.
struct XWindow {
  std::string id;
  std::string name;  // empty: no name
  int depth = 0;     // 1: a child of the root window
  int height = 0;
  std::string parent;  // empty: the root window
};
std::vector<XWindow> window_tree();
bool viewable(const std::string& id);

inline constexpr int PANEL_HEIGHT = 28;

// jwm's tray: the child of its panel, once on screen; empty without one.
std::string tray_window();
// The program's icons in `tray`.
std::vector<std::string> tray_icons(const std::string& tray);
// The program's open popup menu: its one top-level window named "KORVANE" on screen.
std::string open_menu();
// What the window manager says of the window: "Normal", "Iconic", or "" once withdrawn.
std::string wm_state(const std::string& wid);
// The first window on screen whose name matches the regular expression `name`; empty if none.
std::string visible_window(const std::string& name);
std::string visible_main_window();

// A window's client area on the screen.
struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};
XRect client_rect(const std::string& wid);
void click_centre(const std::string& wid, int button);
// A click at (x, y) inside the window's client area.
void click_at(const std::string& wid, int x, int y, int button = 1);

std::vector<std::filesystem::path> icon_files(const std::filesystem::path& dir);

// Xvfb and jwm, with or without a tray for icons, and the program on them. jwm closes the active
// window on Alt+F4, as a desktop's close control does (WM_DELETE_WINDOW).
struct Desktop {
  TempDir work;
  Process xvfb, wm, app;
  std::filesystem::path home = work / "home";
  std::filesystem::path tmp = work / "tmp";
  ConfigPaths paths = config_paths_for_home(home);
  std::string main_wid;

  // `cfg` is the settings file the program finds.
  explicit Desktop(bool with_tray, const Config& cfg = Config{});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  std::string log() const;
};

}  // namespace korvane::test
