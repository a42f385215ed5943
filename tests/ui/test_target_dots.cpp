// The target dots of the main window: what each dot shows, how send and TCP reports reach the
// dot of their label, STOP's reset, and the cost of 50 targets flashing on every beat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPaintEvent>
#include <QPointer>
#include <QTest>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "core/config/config.h"
#include "support/silent_loopback.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

json::Value target(const std::string& name, const std::string& protocol = "udp",
                   bool enabled = true, int port = 9000) {
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::NAME, name);
  t.set(OscTarget::PROTOCOL, protocol);
  t.set(OscTarget::ENABLED, enabled);
  t.set(OscTarget::PORT, Number::whole(port));
  return json::Value(std::move(t));
}

QString label_colour(const TargetDot& dot) {
  dot._label->ensurePolished();
  return dot._label->palette().color(QPalette::WindowText).name();
}

// Every dot on the panel, in the order they are shown.
std::vector<TargetDot*> dots_on_screen(KORVANEApp& app) {
  const QList<TargetDot*> d = app._dots_frame->findChildren<TargetDot*>(Qt::FindDirectChildrenOnly);
  return {d.begin(), d.end()};
}

// What every dot shows, to tell that a report changed nothing.
std::vector<std::pair<std::string_view, bool>> looks(KORVANEApp& app) {
  std::vector<std::pair<std::string_view, bool>> out;
  for (TargetDot* d : dots_on_screen(app))
    out.emplace_back(d->drawing().fill(), d->drawing().cross());
  return out;
}

// The one endpoint of the run's loopback layer, which records silence in real time.
constexpr const char* SILENT_ENDPOINT = "Speakers (loopback)";

struct Fixture {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());

  QPointer<KORVANEApp> make_app(const Config& cfg, Clock clock = system_clock()) {
    run_startup_actions(paths);
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.clock = std::move(clock);
    env.loopback = std::make_shared<test::SilentLoopback>(
        std::vector<LoopbackEndpoint>{{SILENT_ENDPOINT, true}});
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    return new KORVANEApp(std::move(env));
  }
  QPointer<KORVANEApp> make_app(const json::Array& targets) {
    Config cfg;
    cfg.targets = targets;
    return make_app(cfg);
  }
};

void close_app(QPointer<KORVANEApp>& app) {
  if (!app) return;
  app->_on_close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 2000));
}

// A port on 127.0.0.1 with nothing listening: connections to it are refused.
int refused_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------
// One dot

TEST(TargetDot, LooksAndFlashColourFollowTheTarget) {
  struct Case {
    const char* what;
    std::string name;
    bool enabled;
    const char* protocol;
    QString text;
    QString label_fg;
    std::string_view rest, flash_to;
  };
  const QString fg_dim = QString(theme::FG_DIM);
  const std::vector<Case> cases = {
      {"udp", "desk", true, "udp", "desk", fg_dim, TargetDot::_IDLE, TargetDot::_UDP_COL},
      {"tcp", "desk", true, "tcp", "desk", fg_dim, TargetDot::_IDLE, TargetDot::_TCP_COL},
      {"only exactly tcp is tcp", "desk", true, "TCP", "desk", fg_dim, TargetDot::_IDLE,
       TargetDot::_UDP_COL},
      {"unknown protocol", "desk", true, "osc", "desk", fg_dim, TargetDot::_IDLE,
       TargetDot::_UDP_COL},
      {"blank name", "", true, "udp", "\u2014", fg_dim, TargetDot::_IDLE, TargetDot::_UDP_COL},
      {"disabled never flashes", "vj", false, "tcp", "vj", "#3a3a5a", TargetDot::_DIM,
       TargetDot::_DIM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget parent;
    TargetDot dot(&parent, c.name, c.enabled, c.protocol);
    EXPECT_EQ(dot._label->text(), c.text);
    EXPECT_EQ(label_colour(dot), c.label_fg);
    EXPECT_EQ(dot._label->font(), theme::font_label());
    EXPECT_EQ(dot._canvas->size(), QSize(12, 12));
    EXPECT_EQ(dot.palette().color(QPalette::Window).name(), QString(theme::PANEL_BG));
    const std::vector<DotItem> rest = {{DotItem::Kind::kOval, 1, 1, 11, 11, c.rest, 0}};
    EXPECT_EQ(dot.drawing().items(), rest);
    dot.flash();
    EXPECT_EQ(dot.drawing().fill(), c.flash_to);
    EXPECT_EQ(dot.pending_flashes(), c.enabled ? 1u : 0u);
  }
  // The defaults are an enabled UDP target.
  QWidget parent;
  TargetDot dot(&parent, "desk");
  EXPECT_EQ(dot.flash_colour(), TargetDot::_UDP_COL);
  EXPECT_TRUE(dot.enabled());
}

TEST(TargetDot, ErrorMarkIsDrawnOnceAndClearsToTheRestingColour) {
  const std::vector<DotItem> failed = {
      {DotItem::Kind::kOval, 1, 1, 11, 11, TargetDot::_ERR_FILL, 0},
      {DotItem::Kind::kLine, 3, 3, 9, 9, palette::ACCENT, 2},
      {DotItem::Kind::kLine, 9, 3, 3, 9, palette::ACCENT, 2},
  };
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    QWidget parent;
    TargetDot dot(&parent, "desk", enabled, "tcp");
    dot.set_error(true);
    dot.set_error(true);
    EXPECT_EQ(dot.drawing().items(), failed);
    dot.set_error(false);
    const std::vector<DotItem> rest = {
        {DotItem::Kind::kOval, 1, 1, 11, 11, enabled ? TargetDot::_IDLE : TargetDot::_DIM, 0}};
    EXPECT_EQ(dot.drawing().items(), rest);
  }
}

TEST(TargetDot, FlashReturnsToIdleAfter110msWithOneTimerPerFlash) {
  QWidget parent;
  TargetDot dot(&parent, "desk", true, "tcp");
  QElapsedTimer t;
  t.start();
  dot.flash();
  dot.flash();  // not merged: a timer of its own
  EXPECT_EQ(dot.pending_flashes(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dot.drawing().fill() == TargetDot::_IDLE; }, 2000));
  EXPECT_GE(t.elapsed(), 104);   // coarse timers may fire up to 5 % early
  EXPECT_LE(t.elapsed(), 1000);  // generous: a loaded machine delays timers
  ASSERT_TRUE(QTest::qWaitFor([&] { return dot.pending_flashes() == 0; }, 1000));

  // The restore sets _IDLE whatever the circle shows then; the cross stays.
  dot.flash();
  dot.set_error(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dot.pending_flashes() == 0; }, 2000));
  EXPECT_EQ(dot.drawing().fill(), TargetDot::_IDLE);
  EXPECT_TRUE(dot.drawing().cross());
}

TEST(TargetDot, ARestoreDueAfterTheDotIsGoneDoesNothing) {
  QWidget parent;
  QPointer<TargetDot> dot = new TargetDot(&parent, "desk");
  dot->flash();
  delete dot;
  QTest::qWait(200);  // past the restore (a use after free shows in the sanitizer builds)
  EXPECT_TRUE(dot.isNull());
}

// ---------------------------------------------------------------------------------------------
// The panel

TEST(TargetDots, PanelShowsOneDotPerTargetAndStoresTheLaterOfEqualLabels) {
  Fixture f;
  json::Object no_ip = OscTarget::defaults();
  no_ip.erase(OscTarget::IP);
  json::Object empty_ip = OscTarget::defaults();
  empty_ip.set(OscTarget::IP, std::string(""));
  const json::Array targets = {target(" desk "), json::Value(empty_ip), json::Value(no_ip),
                               target("vj", "tcp", false), target("desk", "tcp")};
  auto app = f.make_app(targets);
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app));

  const std::vector<TargetDot*> shown = dots_on_screen(*app);
  ASSERT_EQ(shown.size(), 5u);
  const std::vector<QString> texts = {"desk", "\u2014", "\u2014", "vj", "desk"};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i]->_label->text(), texts[i]) << i;
    if (i > 0) {  // left to right, 16 px apart
      EXPECT_EQ(shown[i]->x(), shown[i - 1]->geometry().right() + 1 + 16) << i;
      EXPECT_EQ(shown[i]->y(), shown[0]->y());
    }
  }
  std::vector<std::string> keys;
  for (const auto& [label, dot] : app->target_dots()) keys.push_back(label);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "desk", "vj", "\u2014"}));
  EXPECT_EQ(app->target_dots().at(""), shown[1]);  // blank name, empty address
  EXPECT_EQ(app->target_dots().at("\u2014"), shown[2]);
  EXPECT_EQ(app->target_dots().at("desk"), shown[4]);  // the later of the two
  EXPECT_EQ(app->target_dots().at("desk")->flash_colour(), TargetDot::_TCP_COL);

  // A rebuild replaces every dot at once; an empty list leaves the panel empty.
  QPointer<TargetDot> old = shown[0];
  app->_refresh_dots(json::Array{});
  EXPECT_TRUE(old.isNull());
  EXPECT_TRUE(app->_dots_frame->findChildren<QWidget*>().isEmpty());
  EXPECT_TRUE(app->target_dots().empty());
  close_app(app);
}

TEST(TargetDots, FirstStartShowsTheDefaultTargetUnderItsAddress) {
  Fixture f;
  auto app = f.make_app(Config{});
  ASSERT_EQ(dots_on_screen(*app).size(), 1u);
  EXPECT_EQ(dots_on_screen(*app)[0]->_label->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(app->target_dots().count("127.0.0.1"), 1u);
  close_app(app);
}

TEST(TargetDots, ReportsReachOnlyTheStoredDotOfTheirLabelAndStopClearsTheMarks) {
  Fixture f;
  auto app =
      f.make_app(json::Array{target("desk"), target("vj", "tcp"), target("off", "udp", false),
                             target("vj", "tcp"), target("lights", "tcp")});
  const std::vector<TargetDot*> d = dots_on_screen(*app);
  ASSERT_EQ(d.size(), 5u);
  auto q = app->controller().ui_queue();

  // Labels with no dot change nothing, and TCP states are still recorded for them.
  const auto before = looks(*app);
  q->put(TargetSendEvent{"nobody"});
  q->put(TcpStatusEvent{"nobody", false});
  q->put(TargetSendEvent{"VJ"});
  app->_poll_ui();
  EXPECT_EQ(looks(*app), before);
  EXPECT_EQ(app->controller().tcp_status().at("nobody"), false);

  q->put(TargetSendEvent{"desk"});
  q->put(TargetSendEvent{"vj"});
  q->put(TargetSendEvent{"off"});
  q->put(TcpStatusEvent{"lights", false});
  app->_poll_ui();
  EXPECT_EQ(d[0]->drawing().fill(), TargetDot::_UDP_COL);
  EXPECT_EQ(d[1]->drawing().fill(), TargetDot::_IDLE);  // the earlier "vj" is not stored
  EXPECT_EQ(d[3]->drawing().fill(), TargetDot::_TCP_COL);
  EXPECT_EQ(d[2]->drawing().fill(), TargetDot::_DIM);  // disabled
  EXPECT_TRUE(d[4]->drawing().cross());
  EXPECT_EQ(app->controller().tcp_status().at("lights"), false);

  q->put(TcpStatusEvent{"vj", false});
  app->_poll_ui();
  EXPECT_FALSE(d[1]->drawing().cross());
  EXPECT_TRUE(d[3]->drawing().cross());
  EXPECT_EQ(d[3]->drawing().fill(), TargetDot::_ERR_FILL);

  // A reconnect clears its own mark only.
  q->put(TcpStatusEvent{"lights", true});
  app->_poll_ui();
  EXPECT_FALSE(d[4]->drawing().cross());
  EXPECT_EQ(d[4]->drawing().fill(), TargetDot::_IDLE);
  EXPECT_TRUE(d[3]->drawing().cross());

  // STOP, also while stopped, clears every mark.
  q->put(TcpStatusEvent{"lights", false});
  app->_poll_ui();
  app->controller().stop();
  for (TargetDot* dot : d) EXPECT_FALSE(dot->drawing().cross());
  EXPECT_EQ(d[3]->drawing().fill(), TargetDot::_IDLE);
  EXPECT_EQ(d[4]->drawing().fill(), TargetDot::_IDLE);
  close_app(app);
}

TEST(TargetDots, ATargetWhoseAddressCannotBeUsedIsMarkedFromTheStartAndKeepsItThroughStop) {
  Fixture f;
  Config cfg;
  cfg.audio_loopback = true;
  cfg.audio_device_name = SILENT_ENDPOINT;
  const auto with = [](json::Value t, const char* key, json::Value v) {
    t.as_object().set(key, std::move(v));
    return t;
  };
  cfg.targets = {
      with(target("named desk"), OscTarget::IP, "studio pc"),
      with(target("", "udp"), OscTarget::IP, ""),  // stored under the empty label
      with(target("tcp no port", "tcp"), OscTarget::PORT, Number::whole(0)),
      with(target("off", "udp", false), OscTarget::IP, ""),
      target("good"),
  };
  auto app = f.make_app(cfg);
  const std::string file_before = test::read_file(f.paths.config_file);
  const auto marked = [&](const std::string& label) {
    const TargetDot* dot = app->target_dots().at(label);
    return dot->drawing().cross() && dot->drawing().fill() == TargetDot::_ERR_FILL;
  };
  EXPECT_TRUE(marked("named desk"));
  EXPECT_TRUE(marked(""));
  EXPECT_TRUE(marked("tcp no port"));
  EXPECT_FALSE(app->target_dots().at("off")->drawing().cross()) << "a disabled target is idle";
  EXPECT_FALSE(app->target_dots().at("good")->drawing().cross());

  // A run, STOP and a stray reconnect report leave the marks where they are.
  app->controller().start();
  ASSERT_TRUE(app->running());
  app->controller().ui_queue()->put(TcpStatusEvent{"tcp no port", true});
  app->_poll_ui();
  app->controller().stop();
  EXPECT_TRUE(marked("named desk"));
  EXPECT_TRUE(marked(""));
  EXPECT_TRUE(marked("tcp no port"));
  EXPECT_EQ(app->target_dots().at("good")->drawing().fill(), TargetDot::_IDLE);

  // The stored records are written back as they were.
  close_app(app);
  EXPECT_EQ(test::read_file(f.paths.config_file), file_before);
}

// Counts the paint events of every widget on the " Targets " panel.
class PaintSpy : public QObject {
 public:
  explicit PaintSpy(QWidget* panel) {
    watched_.push_back(panel);
    for (QWidget* w : panel->findChildren<QWidget*>()) watched_.push_back(w);
    for (QWidget* w : watched_) w->installEventFilter(this);
  }
  std::vector<std::pair<QObject*, QRect>> paints;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      paints.emplace_back(o, static_cast<QPaintEvent*>(e)->region().boundingRect());
    }
    return false;
  }

 private:
  std::vector<QWidget*> watched_;
};

TEST(TargetDots, AFlashRepaintsOnlyItsOwnCircle) {
  Fixture f;
  auto app = f.make_app(json::Array{target("desk"), target("vj"), target("lights")});
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app));
  QTest::qWait(100);  // the first paints are done
  TargetDot* vj = app->target_dots().at("vj");
  PaintSpy spy(app->_dots_frame);

  app->flash_target("vj");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !spy.paints.empty(); }, 1000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vj->drawing().fill() == TargetDot::_IDLE; }, 1000));
  QTest::qWait(50);  // the restore's repaint
  // The flash and the restore (one, if a stalled machine let the restore come first).
  EXPECT_LE(spy.paints.size(), 2u);
  for (const auto& [widget, rect] : spy.paints) {
    EXPECT_EQ(widget, vj->_canvas);
    EXPECT_EQ(rect, QRect(0, 0, 12, 12));
  }

  // A change that shows nothing new paints nothing.
  spy.paints.clear();
  vj->set_error(false);
  app->flash_target("off-screen");
  QTest::qWait(50);
  EXPECT_TRUE(spy.paints.empty());
  close_app(app);
}

// ---------------------------------------------------------------------------------------------
// Through the real sender

TEST(TargetDots, ARefusedTcpTargetIsMarkedAtStartClearedByStopAndASendFlashesItsDot) {
  test::UdpReceiver receiver;
  test::FakeClock clock;  // no retry falls due: one failure report, from START
  Fixture f;
  Config cfg;
  cfg.audio_loopback = true;
  cfg.audio_device_name = SILENT_ENDPOINT;
  cfg.targets = {target("desk", "udp", true, receiver.port()),
                 target("vj", "tcp", true, refused_tcp_port())};
  auto app = f.make_app(cfg, clock.clock());
  TargetDot* desk = app->target_dots().at("desk");
  TargetDot* vj = app->target_dots().at("vj");

  app->controller().start();
  ASSERT_TRUE(app->running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return vj->drawing().cross(); }, 3000));
  EXPECT_EQ(vj->drawing().fill(), TargetDot::_ERR_FILL);
  EXPECT_EQ(app->controller().tcp_status().at("vj"), false);
  EXPECT_TRUE(app->running());  // the silent input keeps the run up

  app->controller().stop();
  EXPECT_FALSE(vj->drawing().cross());
  EXPECT_EQ(vj->drawing().fill(), TargetDot::_IDLE);

  // Two taps while stopped send a tempo through the sender of the ended run; its report
  // flashes the UDP target's dot. The failed TCP target gets nothing.
  app->_btn_tap->click();
  clock.advance(0.5);
  receiver.take();
  app->_btn_tap->click();
  app->_poll_ui();
  EXPECT_EQ(desk->drawing().fill(), TargetDot::_UDP_COL);
  EXPECT_EQ(vj->drawing().fill(), TargetDot::_IDLE);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto got = receiver.take();
        return std::find(got.begin(), got.end(), "/bpm") != got.end();
      },
      1000));
  close_app(app);
}

// ---------------------------------------------------------------------------------------------
// Cost: 50 targets flashing on every beat.
// Rerun: ctest --test-dir <build> -R FiftyTargetsFlashing -V (the figures are printed)

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(TargetDotsCost, FiftyTargetsFlashingOnEveryBeat) {
  constexpr int N_TARGETS = 50;
  constexpr int BEATS = 30;
  constexpr int BEAT_MS = 130;  // past the restore
  Fixture f;
  json::Array targets;
  std::vector<std::string> labels;
  for (int i = 0; i < N_TARGETS; ++i) {
    labels.push_back("t" + std::to_string(i));
    targets.push_back(target(labels.back(), i % 2 ? "tcp" : "udp"));
  }
  auto app = f.make_app(targets);
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app));
  QTest::qWait(100);

  // Beats with and without the 50 reports alternate, so both see the same machine; each beat
  // is one poll pass followed by the event loop (restore timers, repaints, the own poll loop).
  double pass_with = 0, pass_without = 0, cycle_cpu_with = 0, cycle_cpu_without = 0;
  double worst_pass = 0;
  for (int beat = 0; beat < 2 * BEATS; ++beat) {
    const bool flash = beat % 2 == 0;
    if (flash) {
      for (const std::string& l : labels) app->controller().ui_queue()->put(TargetSendEvent{l});
    }
    const double cpu0 = thread_cpu_secs();
    const auto t0 = std::chrono::steady_clock::now();
    app->_poll_ui();
    const double pass =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (flash) {
      for (const auto& [label, dot] : app->target_dots()) {
        ASSERT_NE(dot->drawing().fill(), TargetDot::_IDLE) << label;
      }
    }
    QTest::qWait(BEAT_MS);
    // A loaded machine may hold a restore back; waiting for it costs next to no CPU.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (const auto& [label, dot] : app->target_dots()) {
            if (dot->drawing().fill() != TargetDot::_IDLE || dot->pending_flashes() != 0) {
              return false;
            }
          }
          return true;
        },
        2000));
    const double cpu = thread_cpu_secs() - cpu0;
    (flash ? pass_with : pass_without) += pass;
    (flash ? cycle_cpu_with : cycle_cpu_without) += cpu;
    if (flash) worst_pass = std::max(worst_pass, pass);
  }
  const double us = 1e6 / BEATS;
  const double pass_us = pass_with * us, base_us = pass_without * us;
  const double restore_us = (cycle_cpu_with - cycle_cpu_without) * us - (pass_us - base_us);
  std::cout << "poll pass with " << N_TARGETS << " target_send events: " << pass_us
            << " us (without events: " << base_us << " us; worst " << worst_pass * 1e6
            << " us); per event " << (pass_us - base_us) / N_TARGETS << " us\n"
            << "repaints and restore timers after it: " << restore_us << " us CPU per beat, "
            << restore_us / N_TARGETS << " us per dot\n";
  RecordProperty("pass_with_50_events_us", std::to_string(pass_us));
  RecordProperty("restore_per_beat_us", std::to_string(restore_us));
  // Generous: a quarter of the poll period for the pass, whatever the machine.
  EXPECT_LT(pass_us, 5000.0);
  close_app(app);
}

}  // namespace
}  // namespace korvane
