// The run's icon file: written once into the temporary folder whenever the icon can be drawn,
// with or without a system tray, taken by the main window, the settings window, the target
// editor and the About box, deleted by the exit; and a failed write leaves the windows with the
// default icon and nothing else changed.
#include <gtest/gtest.h>

#include <QIcon>
#include <QPointer>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/about_box.h"
#include "ui/icon.h"
#include "ui/korvane_app.h"
#include "ui/settings_window.h"
#include "ui/target_edit_dialog.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// TMPDIR pointed elsewhere for one test (Qt reads it on every temporary-folder lookup).
class TmpDirOverride {
 public:
  explicit TmpDirOverride(const fs::path& dir) {
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpDirOverride(const TmpDirOverride&) = delete;
  TmpDirOverride& operator=(const TmpDirOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

// The main window with its settings in `home`.
struct IconFixture {
  ConfigPaths paths;
  QPointer<KORVANEApp> app;

  IconFixture(const fs::path& home, bool tray) : paths(config_paths_for_home(home)) {
    run_startup_actions(paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    // The offscreen platform has no tray; the tests say whether there is one.
    env.tray_available = [tray] { return tray; };
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
  }
  ~IconFixture() { close(); }
  void close() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }
};

std::set<std::pair<int, int>> sizes_of(const QIcon& icon) {
  std::set<std::pair<int, int>> out;
  for (const QSize& s : icon.availableSizes()) out.emplace(s.width(), s.height());
  return out;
}

const std::set<std::pair<int, int>> ICO_SIZES = {{16, 16}, {32, 32}, {48, 48}, {256, 256}};

// Whether the window was given an icon of its own (windowIcon() alone would show the parent's).
bool has_own_icon(const QWidget& w) {
  return w.testAttribute(Qt::WA_SetWindowIcon);
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WindowIcon, TheIconFileIsWrittenInTheTemporaryFolderSetOnEveryWindowAndDeletedAtExit) {
  // With or without a system tray: the icon depends on the drawing alone.
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    test::TempDir work;
    const fs::path tmp = work / "tmp";
    fs::create_directory(tmp);
    TmpDirOverride tmpdir(tmp);
    IconFixture f(work / "home", tray);
    EXPECT_TRUE(f.app->has_icon());
    EXPECT_EQ(f.app->has_tray(), tray);
    const std::optional<fs::path> ico = f.app->ico_tmp_path();
    ASSERT_TRUE(ico.has_value());
    EXPECT_EQ(fs::canonical(ico->parent_path()), fs::canonical(tmp));
    EXPECT_EQ(ico->extension(), ".ico");
    EXPECT_EQ(entries_in(tmp), 1u);
    const QByteArray want = icon::make_ico_bytes();
    EXPECT_EQ(test::read_file(*ico), want.toStdString());

    // Each window holds every picture of the file, read from the file itself.
    EXPECT_TRUE(has_own_icon(*f.app));
    EXPECT_EQ(sizes_of(f.app->windowIcon()), ICO_SIZES);

    f.app->_open_settings();
    SettingsWindow* settings = f.app->settings_window();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(has_own_icon(*settings));
    EXPECT_EQ(sizes_of(settings->windowIcon()), ICO_SIZES);

    json::Object record = OscTarget::defaults();
    {
      TargetEditDialog editor(settings, record);
      EXPECT_TRUE(has_own_icon(editor));
      EXPECT_EQ(sizes_of(editor.windowIcon()), ICO_SIZES);
    }
    {
      AboutBox about(f.app, [] {});
      EXPECT_TRUE(has_own_icon(about));
      EXPECT_EQ(sizes_of(about.windowIcon()), ICO_SIZES);
    }

    // The exit deletes the file, with a settings window still open.
    f.close();
    EXPECT_FALSE(fs::exists(*ico));
    EXPECT_EQ(entries_in(tmp), 0u);
    EXPECT_TRUE(fs::exists(f.paths.config_file));
  }
}

TEST(WindowIcon, WithAFailedWriteEveryWindowOpensWithTheDefaultIcon) {
  test::TempDir work;
  const fs::path tmp = work / "tmp";
  fs::create_directory(tmp);
  const fs::path tmpdir_path = tmp / "not-a-folder";
  test::write_file(tmpdir_path, "x");
  TmpDirOverride tmpdir(tmpdir_path);
  IconFixture f(work / "home", true);
  EXPECT_TRUE(f.app->has_tray());
  EXPECT_FALSE(f.app->ico_tmp_path().has_value());
  EXPECT_EQ(entries_in(tmp), 1u);
  EXPECT_FALSE(has_own_icon(*f.app));

  f.app->_open_settings();
  SettingsWindow* settings = f.app->settings_window();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_FALSE(has_own_icon(*settings));
  json::Object record = OscTarget::defaults();
  {
    TargetEditDialog editor(settings, record);
    EXPECT_FALSE(has_own_icon(editor));
  }
  {
    AboutBox about(f.app, [] {});
    EXPECT_FALSE(has_own_icon(about));
  }
  f.close();
  EXPECT_TRUE(fs::exists(f.paths.config_file));
}

}  // namespace
}  // namespace korvane
