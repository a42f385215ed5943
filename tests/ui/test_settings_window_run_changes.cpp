// A Save while running renews only what its changes reach: the run (and with it the engine's
// window) goes on through a change of the auto-lock threshold, an override or the preset's name,
// and a new run starts only for a setting the engine reads.
#include <QComboBox>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const std::shared_ptr<RunToken> run = app.controller().run();
    SettingsWindow* w = f.press_settings();
    ASSERT_NE(w, nullptr);
    c.edit(*w);
    w->_save_btn->click();
    ASSERT_TRUE(app.running());
    ASSERT_TRUE(app.controller().run());
    EXPECT_EQ(app.controller().run() != run, c.new_run);
    // The running adapters judge the auto-lock by the saved threshold either way.
    EXPECT_EQ(app.controller().run()->auto_lock_confidence.load(),
              app.config().auto_lock_confidence.as_double());
    EXPECT_EQ(app.controller().engine()->smoothing(), app.config().smoothing.as_int());
  }
}

// A TCP port on 127.0.0.1 that never answers a connect: its accept queue is full and nobody
// accepts, so further SYNs are dropped, like a desk switched off in mid-show.
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 0), 0);
    bool hanging = false;
    for (int i = 0; i < 4 && !hanging; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      hanging = ::poll(&p, 1, 50) == 0;
    }
    EXPECT_TRUE(hanging) << "a connect to the full listener did not hang";
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(SettingsWindowRunChanges, ASaveWhileRunningThatAddsATcpTargetThatNeverAnswersDoesNotStall) {
  FullListener full;
  SettingsFixture f;
  KORVANEApp& app = f.open();
  f.start_silent_run();
  const std::shared_ptr<RunToken> run = app.controller().run();
  json::Object far = test::target_record("far", "tcp", full.port());
  far.set(OscTarget::IP, std::string("127.0.0.1"));
  app.config().targets = test::targets_of({far});
  QElapsedTimer held;
  held.start();
  app.controller().settings_saved();
  const qint64 held_ms = held.elapsed();
  RecordProperty("save_ms", static_cast<int>(held_ms));
  EXPECT_LT(held_ms, 300) << "the Save waited for the TCP connect";
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.controller().run(), run);
}

}  // namespace
}  // namespace korvane
