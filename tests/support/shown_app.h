// The main window for the widget tests: a private settings folder, no audio devices, shown on
// the offscreen platform; closed as the program closes it.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane::test {

struct ShownApp {
  TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  QPointer<KORVANEApp> app;

  ShownApp() {
    run_startup_actions(paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
  }
  ~ShownApp() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }
  ShownApp(const ShownApp&) = delete;
  ShownApp& operator=(const ShownApp&) = delete;
};

}  // namespace korvane::test
