// The main window with the Link output: START with "Ableton Link" on enables it and shows the
// peer count in the status bar, a second peer (support/link_peer.cpp) is counted, STOP disables
// it and hides the count; START with it off leaves Link alone. Inside a private network
// namespace with only loopback (support/link_netns.h), where nothing reaches beyond this machine.
#include <signal.h>

#include <QLabel>

#include "support/link_netns.h"
#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

constexpr double PEER_SECONDS = 3.0;

TEST(LinkStatus, StartWithLinkCountsPeersInTheStatusBarAndStopHidesTheCount) {
  if (!test::in_link_netns()) return;
  test::SettingsFixture f;
  KORVANEApp& app = f.open();
  EXPECT_TRUE(app._link_lbl->isHidden());

  // Off: a run without Link.
  f.start_silent_run();
  EXPECT_FALSE(app.controller().link().enabled());
  EXPECT_TRUE(app._link_lbl->isHidden());
  app.controller().stop();

  app.config().link_enabled = true;
  f.start_silent_run();
  EXPECT_TRUE(app.controller().link().enabled());
  EXPECT_FALSE(app._link_lbl->isHidden());
  EXPECT_EQ(app._link_lbl->text(), QStringLiteral("Link: 0 peers"));

  test::TempDir dir;
  const int pid = test::spawn_logged({test::link_peer_path(), std::to_string(PEER_SECONDS)}, {},
                                     dir / "peer.log");
  // The poll loop picks up what Link's thread reported.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return app._link_lbl->text() == QStringLiteral("Link: 1 peer"); }, 10000))
      << app._link_lbl->text().toStdString();

  app.controller().stop();
  EXPECT_FALSE(app.controller().link().enabled());
  EXPECT_TRUE(app._link_lbl->isHidden());
  EXPECT_EQ(app.controller().link().peers(), 0u);

  if (!QTest::qWaitFor([&] { return test::wait_exit(pid, false) >= 0; }, 15000)) {
    ::kill(pid, SIGKILL);
    test::wait_exit(pid);
    ADD_FAILURE() << "the peer did not end: " << test::read_file(dir / "peer.log");
  }
}

}  // namespace
}  // namespace korvane
