/*
 * Drives a private X desktop for tests by starting command-line X tools and reading their text
 * output. Window lookups parse one snapshot of the window tree, then query single windows for
 * state or geometry, so a window can vanish between the two steps. Clicks turn window coordinates
 * into screen coordinates just before they are sent. The desktop object starts the display, then
 * the window manager, then the program, waiting for signs of readiness on the way, and stops them
 * in reverse.
 */
#include "support/x_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <thread>

namespace korvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is checked only after a failed look, so `done` runs at least once even with a
    // zero timeout, and a slow look can overrun it.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::vector<XWindow> window_tree() {
  // Indent, id, name in quotes or "(has no name)", class, then the size and position.
  static const std::regex LINE(
      R"re(^( +)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)):.*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s)re");
  std::vector<XWindow> out;
  std::vector<std::string> ancestors;  // by depth
  std::istringstream in(run("xwininfo -root -tree"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Skips headings and blank lines, and also a window whose name contains a double quote, since
    // the pattern allows none inside the name.
    if (!std::regex_search(line, m, LINE)) continue;
    XWindow w;
    w.id = m[2];
    // An unmatched group converts to an empty string, which is how "(has no name)" becomes an
    // empty name.
    w.name = m[3];
    // The root's children are indented by five blanks, each level below by three more.
    w.depth = 1 + (static_cast<int>(m[1].length()) - 5) / 3;
    w.height = std::stoi(m[5]);
    // Keeps one id per level down to this window. Going from depth 3 back to depth 2 drops the
    // third entry, takes entry 0 as the parent and overwrites entry 1 with the new id.
    ancestors.resize(static_cast<std::size_t>(w.depth));
    w.parent = w.depth > 1 ? ancestors[static_cast<std::size_t>(w.depth - 2)] : "";
    ancestors.back() = w.id;
    out.push_back(w);
  }
  return out;
}

bool viewable(const std::string& id) {
  return run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

std::string tray_window() {
  const std::vector<XWindow> tree = window_tree();
  for (const XWindow& panel : tree) {
    if (panel.depth != 1 || !panel.name.empty() || panel.height != PANEL_HEIGHT) continue;
    for (const XWindow& w : tree) {
      if (w.parent == panel.id && w.name.empty() && viewable(w.id)) return w.id;
    }
  }
  return "";
}

std::vector<std::string> tray_icons(const std::string& tray) {
  std::vector<std::string> out;
  for (const XWindow& w : window_tree()) {
    if (w.parent == tray && w.name == "KORVANE") out.push_back(w.id);
  }
  return out;
}

std::string open_menu() {
  // Depth tells the menu from docked icons of the same name: the panel is at depth 1, the tray at
  // 2 and its icons at 3.
  for (const XWindow& w : window_tree()) {
    if (w.depth == 1 && w.name == "KORVANE" && viewable(w.id)) return w.id;
  }
  return "";
}

std::string wm_state(const std::string& wid) {
  return run("xprop -id " + wid + " WM_STATE 2>/dev/null | sed -n 's/.*window state: //p'");
}

std::string visible_window(const std::string& name) {
  // `name` lands between single quotes in a shell command, so it must not contain one.
  return run("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null | head -n 1");
}

std::string visible_main_window() {
  // The text after the name keeps out the icons and the menu, which are called just "KORVANE".
  return visible_window("^KORVANE  v");
}

XRect client_rect(const std::string& wid) {
  const std::string info = run("xwininfo -id " + wid + " 2>/dev/null");
  auto field = [&](const std::string& key) {
    const auto at = info.find(key);
    // A missing field reads as 0, so a window that is gone gives an all-zero rectangle. stoi skips
    // the blanks before the number and stops at the line's end.
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + key.size()));
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
          field("Height:")};
}

void click_centre(const std::string& wid, int button) {
  const XRect r = client_rect(wid);
  run("xdotool mousemove " + std::to_string(r.x + r.width / 2) + " " +
      std::to_string(r.y + r.height / 2) + " click " + std::to_string(button));
}

void click_at(const std::string& wid, int x, int y, int button) {
  const XRect r = client_rect(wid);
  run("xdotool mousemove " + std::to_string(r.x + x) + " " + std::to_string(r.y + y) + " click " +
      std::to_string(button));
}

std::vector<fs::path> icon_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".ico") out.push_back(e.path());
  }
  return out;
}

Desktop::Desktop(bool with_tray, const Config& cfg) {
  const std::string display = start_xvfb(xvfb, work.path(), "1280x800x24");
  EXPECT_FALSE(display.empty()) << read_file(work / "xvfb.log");

  // A panel along the bottom edge: the task list, and the tray (jwm's "Dock") when asked.
  write_file(work / "jwmrc", "<?xml version=\"1.0\"?>\n<JWM>\n  <Tray x=\"0\" y=\"-1\" height=\"" +
                                 std::to_string(PANEL_HEIGHT) +
                                 "\" autohide=\"off\"><TaskList maxwidth=\"200\"/>" +
                                 (with_tray ? "<Dock/>" : "") +
                                 "</Tray>\n  <Desktops width=\"1\" height=\"1\"/>\n"
                                 "  <FocusModel>click</FocusModel>\n"
                                 "  <Key mask=\"A\" key=\"F4\">close</Key>\n</JWM>\n");
  // No variables are added here, so jwm takes its display from this process's environment.
  wm.pid = spawn_logged({"jwm", "-f", (work / "jwmrc").string()}, {}, work / "wm.log");
  if (with_tray) {
    EXPECT_TRUE(wait_for([] { return !tray_window().empty(); })) << read_file(work / "wm.log");
  } else {
    EXPECT_TRUE(wait_for(
        [] { return !run("xprop -root _NET_SUPPORTING_WM_CHECK | grep window").empty(); }));
  }

  // The settings must be on disk before the program starts; `paths` derives from the same `home`
  // that it receives as HOME.
  run_startup_actions(paths);
  save_config(cfg, paths);
  fs::create_directories(tmp);
  app.pid = spawn_logged({env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
                         {"HOME=" + home.string(), "TMPDIR=" + tmp.string(), "QT_QPA_PLATFORM=xcb",
                          "DISPLAY=" + display},
                         work / "app.log");
  EXPECT_TRUE(wait_for([&] {
    main_wid = visible_main_window();
    return !main_wid.empty();
  })) << log();
  // The window is mapped before Qt has heard back from the window manager; a minimise sent in
  // between would be lost.
  EXPECT_TRUE(wait_for([&] { return wm_state(main_wid) == "Normal"; }));
  std::this_thread::sleep_for(500ms);
}

Desktop::~Desktop() {
  // The program goes first, while its window manager and display still exist.
  app.stop(SIGTERM);
  wm.stop(SIGTERM);
  xvfb.stop(SIGTERM);
}

std::string Desktop::log() const {
  return read_file(work / "app.log");
}

}  // namespace korvane::test
