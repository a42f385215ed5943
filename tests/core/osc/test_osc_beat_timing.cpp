// Per-target beat timing against real sockets on 127.0.0.1: `latency_ms` sends a target's /beat
// before the metronome's tick (or after it), `timetag` sends it as a bundle tagged with the beat's
// instant, `beat_value` picks what each beat carries. The metronome drives the sender as in the
// program, through TempoOutput.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"
#include "core/config/config.h"
#include "core/osc/osc_sender.h"
#include "core/osc/osc_wire.h"
#include "support/real_timers.h"
#include "support/test_sockets.h"
#include "support/sender_output.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RealTimers;

// --- sockets of the test -----------------------------------------------------------------------

// A socket bound to 127.0.0.1 on a free port; closed with the object.
class Socket {
 public:
  explicit Socket(int type) : fd_(test::open_socket(type)) {
    if (!test::bind_loopback(fd_)) ADD_FAILURE() << "bind on 127.0.0.1 failed";
    port_ = test::bound_port(fd_);
  }
  explicit Socket(test::SocketHandle fd, std::uint16_t port) : fd_(fd), port_(port) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, test::NO_SOCKET)), port_(o.port_) {}
  Socket(const Socket&) = delete;
  ~Socket() { test::close_socket(fd_); }
  test::SocketHandle fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  bool readable(int timeout_ms) const { return test::socket_readable(fd_, timeout_ms); }

 private:
  test::SocketHandle fd_;
  std::uint16_t port_ = 0;
};

struct Datagram {
  Bytes bytes;
  double arrival = 0.0;  // the receive time, seconds on the system clock
};

#ifdef _WIN32
// A UDP receiver that keeps the arrival time of each datagram, so a test measures when a message
// reached the receiver, not when the test got round to reading it. Windows keeps no receive
// time of its own, so a thread of the receiver waits for each datagram and reads the clock as it
// comes.
class TimedReceiver {
 public:
  TimedReceiver() : socket_(SOCK_DGRAM), reader_([this] { read(); }) {
    // Its start-up is over before a test's clock starts.
    while (!reading_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TimedReceiver() {
    stop_ = true;
    reader_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  // Datagrams that arrived within `quiet_ms` of each other.
  std::vector<Datagram> take(int quiet_ms = 20) {
    std::unique_lock lock(mutex_);
    for (std::size_t seen = got_.size();; seen = got_.size()) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(quiet_ms),
                       [&] { return got_.size() > seen; })) {
        continue;
      }
      // Quiet, unless one waits in the socket for a reader that a busy machine holds up (it
      // reads under the lock, so none is between the socket and the list now).
      if (!socket_.readable(0)) break;
    }
    return std::exchange(got_, {});
  }

 private:
  void read() {
    reading_ = true;
    while (!stop_) {
      if (!socket_.readable(10)) continue;
      const double arrival =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      std::uint8_t buf[2048];
      std::lock_guard lock(mutex_);
      const long n = test::receive_some(socket_.fd(), buf, sizeof buf);
      if (n < 0) continue;
      got_.push_back({Bytes(buf, buf + n), arrival});
      cv_.notify_all();
    }
  }

  Socket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::thread reader_;  // last: it starts once the rest is there
};
#else
// A UDP receiver that keeps the kernel's arrival time of each datagram, so a test measures when
// a message reached the receiver, not when the test got round to reading it.
class TimedReceiver {
 public:
  TimedReceiver() : socket_(SOCK_DGRAM) {
    const int on = 1;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  std::uint16_t port() const { return socket_.port(); }
  // Datagrams that arrived within `quiet_ms` of each other.
  std::vector<Datagram> take(int quiet_ms = 20) {
    std::vector<Datagram> out;
    while (socket_.readable(quiet_ms)) {
      std::uint8_t buf[2048];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_.fd(), &msg, 0);
      if (n < 0) break;
      Datagram d{Bytes(buf, buf + n), 0.0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          d.arrival = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
        }
      }
      EXPECT_GT(d.arrival, 0.0) << "no arrival time";
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  Socket socket_;
};
#endif

// A TCP listener on 127.0.0.1 and the one connection it accepts.
class TcpPeer {
 public:
  TcpPeer() : listener_(SOCK_STREAM) { ::listen(listener_.fd(), 4); }
  std::uint16_t port() const { return listener_.port(); }
  // Everything the connection delivers until it is quiet for `quiet_ms`.
  Bytes read(int quiet_ms = 100) {
    if (!conn_ && listener_.readable(2000)) {
      conn_.emplace(test::accept_socket(listener_.fd()), 0);
    }
    Bytes out;
    while (conn_ && conn_->readable(quiet_ms)) {
      std::uint8_t buf[4096];
      const long n = test::receive_some(conn_->fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  Socket listener_;
  std::optional<Socket> conn_;
};

// --- the program's pieces around the sender ----------------------------------------------------

using Override = std::pair<std::string, json::Value>;

json::Object target(const std::string& name, std::uint16_t port, std::vector<Override> keys = {},
                    bool tcp = false) {
  json::Object r = OscTarget::defaults();
  r.set(OscTarget::NAME, name);
  r.set(OscTarget::PORT, json::Number::whole(port));
  r.set(OscTarget::PROTOCOL, tcp ? "tcp" : "udp");
  for (auto& [key, value] : keys) r.set(key, std::move(value));
  return r;
}

json::Value ms(double v) {
  return v == std::floor(v) ? json::Number::whole(static_cast<std::int64_t>(v))
                            : json::Number::real(v);
}

using test::SenderOutput;
using NoView = test::NoMetronomeView;

// A metronome at `period_ms` on simulated time, sending through a sender to `targets`; each
// send's time is kept per target label.
struct Rig {
  static constexpr double START = 1000.0;

  explicit Rig(const json::Array& targets, int period_ms = 500)
      : period(period_ms),
        sender(
            targets, [this](const std::string& label) { sends[label].push_back(timers.now()); }, {},
            timers.clock()),
        output(sender),
        metro(timers, output, view,
              {timers.clock(), [] { return true; }, [this] { return period; }}) {}

  // Send times relative to START, in milliseconds, rounded to 0.1 ms.
  std::vector<double> at(const std::string& label) {
    std::vector<double> out;
    for (double t : sends[label]) out.push_back(std::round((t - START) * 10000.0) / 10.0);
    return out;
  }

  int period;
  ManualTimers timers{START};
  std::map<std::string, std::vector<double>> sends;
  OscSender sender;
  SenderOutput output;
  NoView view;
  Metronome metro;
};

// Send times (ms) against the ideal ones: delays are whole milliseconds, truncated, so a send
// may come up to 1 ms early, never late; the metronome's tick does the same.
testing::AssertionResult on_time(const std::vector<double>& got, const std::vector<double>& want) {
  bool ok = got.size() == want.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) {
    ok = got[i] <= want[i] + 1e-6 && got[i] >= want[i] - 1.0;
  }
  if (ok) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "sent at " << testing::PrintToString(got) << ", wanted "
                                     << testing::PrintToString(want);
}

// How far one beat may be off its rule, in ms: a timer woken late on a busy machine moves one
// beat, and under Wine every wait and send goes through the one wineserver of the prefix, which a
// loaded machine holds up by tens of ms now and then. A beat off by a period (250 ms) still
// shows; the medians hold the rule to 2 ms.
double one_beat_tolerance_ms() {
  return test::under_wine() ? 60.0 : 15.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- wire format -------------------------------------------------------------------------------

TEST(OscWireBundle, TimeTagsCountNtpSecondsAndRoundTheFractionCarryingIntoTheSecond) {
  struct Case {
    double ntp;
    osc::TimeTag tag;
  };
  const Case cases[] = {
      {0.0, {0, 0}},
      {1.5, {1, 0x80000000u}},
      {3900000000.25, {3900000000u, 0x40000000u}},
      {5.0 + (1.0 - std::ldexp(1.0, -34)), {6, 0}},  // rounds up to the next second
      {-1.0, {0, 0}},
      {std::nan(""), {0, 0}},
      {1e12, {0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osc::time_tag(c.ntp), c.tag) << c.ntp;
  }
  // The present moment on the system clock, in the NTP epoch (70 years and 17 leap days before
  // the Unix epoch).
  const double unix_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(osc::ntp_now(), unix_now + 2208988800.0, 0.05);
}

TEST(OscWireBundle, ABundleIsItsHeaderTheTimeTagAndTheSizePrefixedMessage) {
  const Bytes BEAT = {'/', 'b', 'e', 'a', 't', 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 1};
  const Bytes HEADER = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  Bytes expected = HEADER;
  // 3900000000 s = 0xE8754700, a quarter second = 0x40000000.
  for (std::uint8_t b : {0xE8, 0x75, 0x47, 0x00, 0x40, 0x00, 0x00, 0x00}) expected.push_back(b);
  for (std::uint8_t b : {0, 0, 0, 16}) expected.push_back(b);
  expected.insert(expected.end(), BEAT.begin(), BEAT.end());
  EXPECT_EQ(osc::encode_bundle("/beat", std::int32_t{1}, osc::time_tag(3900000000.25)), expected);

  const Bytes FLOAT = {'/', 'x', 0, 0, ',', 'f', 0, 0, 0x3F, 0x80, 0, 0};
  Bytes with_float = HEADER;
  for (std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 12}) with_float.push_back(b);
  with_float.insert(with_float.end(), FLOAT.begin(), FLOAT.end());
  EXPECT_EQ(osc::encode_bundle("/x", 1.0f, osc::TimeTag{1, 2}), with_float);

  EXPECT_EQ(osc::encode_bundle(std::string("/a\0b", 4), std::int32_t{1}, {}), std::nullopt);
}

// --- when each target gets its beat ------------------------------------------------------------

// Ticks at +300, +800, +1300 and +1800 ms.
TEST(OscSenderBeatTiming, EachTargetGetsEveryBeatItsLatencyBeforeTheTickOrAfterIt) {
  TimedReceiver lead, zero, late, capped, capped_late, silent;
  Rig rig(json::Array{
      target("lead", lead.port(), {{OscTarget::LATENCY_MS, ms(30)}}),
      target("zero", zero.port()),
      target("late", late.port(), {{OscTarget::LATENCY_MS, ms(-20.5)}}),
      target("capped", capped.port(), {{OscTarget::LATENCY_MS, ms(800)}}),
      target("capped late", capped_late.port(), {{OscTarget::LATENCY_MS, ms(-800)}}),
      target("silent", silent.port(),
             {{OscTarget::LATENCY_MS, ms(30)}, {OscTarget::SEND_BEAT, false}}),
  });
  rig.metro._phase_correct(Rig::START + 0.3);
  rig.timers.advance_to(Rig::START + 1.9);

  EXPECT_TRUE(on_time(rig.at("zero"), {300, 800, 1300, 1800}));
  EXPECT_TRUE(on_time(rig.at("lead"), {270, 770, 1270, 1770}));
  EXPECT_TRUE(on_time(rig.at("late"), {320.5, 820.5, 1320.5, 1820.5}));
  // A lead of a period or more: each beat as soon as it is known (the first one at the start);
  // a delay of more than a period: one period.
  EXPECT_TRUE(on_time(rig.at("capped"), {0, 300, 800, 1300, 1800}));
  EXPECT_TRUE(on_time(rig.at("capped late"), {800, 1300, 1800}));
  EXPECT_TRUE(rig.at("silent").empty());

  EXPECT_EQ(lead.take().size(), 4u);
  EXPECT_EQ(zero.take().size(), 4u);
  EXPECT_EQ(late.take().size(), 4u);
  EXPECT_EQ(capped.take().size(), 5u);
  EXPECT_TRUE(silent.take().empty());
}

TEST(OscSenderBeatTiming, ACorrectionMovesOnlyEarlySendsStillPendingAndStopDropsThem) {
  TimedReceiver lead, zero;
  Rig rig(json::Array{target("lead", lead.port(), {{OscTarget::LATENCY_MS, ms(30)}}),
                      target("zero", zero.port())});
  rig.metro._phase_correct(Rig::START + 0.3);  // ticks at +300, +800
  rig.timers.advance_to(Rig::START + 0.78);    // the lead's +770 has gone
  // 50 ms late: the tick moves by 70 % of it, to +835; the lead's beat is not sent again.
  rig.metro._phase_correct(Rig::START + 0.85);
  rig.timers.advance_to(Rig::START + 1.1);
  EXPECT_TRUE(on_time(rig.at("lead"), {270, 770}));
  EXPECT_TRUE(on_time(rig.at("zero"), {300, 835}));

  // Before its early send: the next tick moves from +1335 to +1370, the lead's send with it.
  rig.metro._phase_correct(Rig::START + 1.385);
  rig.timers.advance_to(Rig::START + 1.6);
  EXPECT_TRUE(on_time(rig.at("lead"), {270, 770, 1340}));
  EXPECT_TRUE(on_time(rig.at("zero"), {300, 835, 1370}));

  // STOP cancels the tick at +1870 and with it the lead's pending send at +1840.
  rig.metro.cancel_tick();
  rig.timers.advance_to(Rig::START + 2.5);
  EXPECT_EQ(rig.at("lead").size(), 3u);
  EXPECT_EQ(rig.at("zero").size(), 3u);
  EXPECT_EQ(lead.take().size(), 3u);
  EXPECT_EQ(zero.take().size(), 3u);
}

TEST(OscSenderBeatTiming, WithoutAScheduleEveryBeatGoesAtTheTickAndALostSenderSendsNothing) {
  TimedReceiver lead, late;
  const json::Array targets{target("lead", lead.port(), {{OscTarget::LATENCY_MS, ms(30)}}),
                            target("late", late.port(), {{OscTarget::LATENCY_MS, ms(-20)}})};
  ManualTimers timers(Rig::START);
  std::vector<std::string> sends;
  auto sender = std::make_unique<OscSender>(
      targets, [&](const std::string& label) { sends.push_back(label); }, nullptr, timers.clock());
  // An output that never schedules (the offline tool, a window without the hook) loses no beat.
  sender->send_beat();
  EXPECT_EQ(sends, (std::vector<std::string>{"lead", "late"}));
  EXPECT_EQ(lead.take().size(), 1u);
  EXPECT_EQ(late.take().size(), 1u);

  // A sender replaced (the next START) while its early and late sends are pending.
  sends.clear();
  sender->schedule_beat(Rig::START + 0.5, 0.5, timers);
  timers.advance_to(Rig::START + 0.4);
  sender->send_beat();  // came early: the late target's send is pending for +0.52
  sender.reset();
  timers.advance_to(Rig::START + 2.0);
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(sends, (std::vector<std::string>{"lead"}));  // the lead's missed send, at the tick
  EXPECT_EQ(lead.take().size(), 1u);
  EXPECT_TRUE(late.take().empty());
}

// The window's adapter while a Save swaps the sender in mid-run, as the window does it: the new
// one takes over the coming beat, then the old one goes, then the metronome's next tick is
// scheduled on the new one.
struct SwappableOutput : TempoOutput {
  bool has_sender() const override { return true; }
  void send_bpm(double bpm) override { sender->send_bpm(bpm); }
  void send_beat() override { sender->send_beat(); }
  void send_resync() override { sender->send_resync(); }
  void schedule_beat(std::optional<double> beat_time, double period_secs,
                     UiTimers& timers) override {
    sender->schedule_beat(beat_time, period_secs, timers);
  }
  std::unique_ptr<OscSender> sender;
};

// Ticks at +300, +800, +1300 and +1800 ms; the lead's sends 30 ms before each, the late one's
// 490 ms after. Each swap time catches a different beat on its way: the lead's early send pending
// or gone, the late one's pending or not.
TEST(OscSenderBeatTiming, ASenderSwappedInMidRunSendsEachTargetEachBeatOnceOnTime) {
  constexpr int PERIOD_MS = 500;
  const double SWAPS[] = {0.25, 0.28, 0.31, 0.78, 0.795, 1.05};
  for (const double swap_at : SWAPS) {
    SCOPED_TRACE(swap_at);
    TimedReceiver lead, late, zero;
    const json::Array targets{target("lead", lead.port(), {{OscTarget::LATENCY_MS, ms(30)}}),
                              target("late", late.port(), {{OscTarget::LATENCY_MS, ms(-490)}}),
                              target("zero", zero.port())};
    ManualTimers timers(Rig::START);
    std::map<std::string, std::vector<double>> sends;
    const auto make = [&] {
      return std::make_unique<OscSender>(
          targets,
          [&](const std::string& label) {
            sends[label].push_back(std::round((timers.now() - Rig::START) * 10000.0) / 10.0);
          },
          nullptr, timers.clock());
    };
    SwappableOutput output;
    output.sender = make();
    NoView view;
    Metronome metro(timers, output, view,
                    {timers.clock(), [] { return true; }, [] { return PERIOD_MS; }});
    metro._phase_correct(Rig::START + 0.3);
    timers.advance_to(Rig::START + swap_at);

    auto fresh = make();
    fresh->take_beats_from(*output.sender);
    output.sender = std::move(fresh);
    ASSERT_TRUE(metro.ticking());
    output.sender->schedule_beat(metro.next_tick_time(), PERIOD_MS / 1000.0, timers);
    timers.advance_to(Rig::START + 1.9);

    EXPECT_TRUE(on_time(sends["lead"], {270, 770, 1270, 1770}));
    EXPECT_TRUE(on_time(sends["late"], {790, 1290, 1790}));
    EXPECT_TRUE(on_time(sends["zero"], {300, 800, 1300, 1800}));
    EXPECT_EQ(lead.take().size(), 4u);
    EXPECT_EQ(late.take().size(), 3u);
    EXPECT_EQ(zero.take().size(), 4u);
    metro.cancel_tick();
  }
}

// --- time tags ---------------------------------------------------------------------------------

TEST(OscSenderBeatTiming, ATimeTaggedBeatIsABundleTaggedWithTheBeatsInstantOverUdpAndTcp) {
  TimedReceiver udp, plain;
  TcpPeer tcp;
  ManualTimers timers(Rig::START);
  const double ntp_before = osc::ntp_now();
  const std::vector<Override> TAGGED = {{OscTarget::LATENCY_MS, ms(30)},
                                        {OscTarget::TIMETAG, true}};
  OscSender sender(json::Array{target("udp", udp.port(), TAGGED), target("plain", plain.port()),
                               target("tcp", tcp.port(), TAGGED, /*tcp=*/true)},
                   nullptr, nullptr, timers.clock());
  const double ntp_after = osc::ntp_now();

  const double beat = Rig::START + 0.5;
  sender.schedule_beat(beat, 0.5, timers);
  timers.advance_to(beat);
  sender.send_beat();
  sender.send_bpm(120.0);  // only beats are bundled

  const std::vector<Datagram> got = udp.take();
  ASSERT_EQ(got.size(), 2u);
  const Bytes& bundle = got[0].bytes;
  ASSERT_EQ(bundle.size(), 36u);
  // The tag is the beat's instant on the system clock, from the offset taken at construction.
  const auto word = [&](std::size_t at) {
    return (std::uint32_t{bundle[at]} << 24) | (std::uint32_t{bundle[at + 1]} << 16) |
           (std::uint32_t{bundle[at + 2]} << 8) | bundle[at + 3];
  };
  const double tag = word(8) + word(12) / 4294967296.0;
  EXPECT_GE(tag, ntp_before + 0.5 - 1e-6);
  EXPECT_LE(tag, ntp_after + 0.5 + 1e-6);
  const Bytes expected =
      *osc::encode_bundle("/beat", std::int32_t{1}, osc::time_tag(sender._ntp_time(beat)));
  EXPECT_EQ(bundle, expected);
  EXPECT_EQ(got[1].bytes, *osc::encode("/bpm", 120.0f));

  const std::vector<Datagram> untagged = plain.take();
  ASSERT_EQ(untagged.size(), 2u);
  EXPECT_EQ(untagged[0].bytes, *osc::encode("/beat", std::int32_t{1}));

  Bytes frames = osc::slip_frame(expected);
  const Bytes bpm_frame = osc::slip_frame(*osc::encode("/bpm", 120.0f));
  frames.insert(frames.end(), bpm_frame.begin(), bpm_frame.end());
  EXPECT_EQ(tcp.read(), frames);
}

// --- what each beat carries ----------------------------------------------------------------

// The program's adapter: the sender hears each beat's place in the bar from the metronome, which
// has advanced its bar when it sends, and the coming beat's when it schedules.
struct BarOutput : TempoOutput {
  explicit BarOutput(OscSender& s) : sender(s) {}
  bool has_sender() const override { return true; }
  void send_bpm(double bpm) override { sender.send_bpm(bpm); }
  void send_beat() override { sender.send_bar_beat(std::max(metro->bar_beat(), 0)); }
  void send_resync() override { sender.send_resync(); }
  void schedule_beat(std::optional<double> beat_time, double period_secs,
                     UiTimers& timers) override {
    sender.schedule_beat(beat_time, period_secs, timers,
                         (std::max(metro->bar_beat(), -1) + 1) % Metronome::BEATS_PER_BAR);
  }
  OscSender& sender;
  const Metronome* metro = nullptr;
};

// Ticks at +300, +800 and +1300 ms, then RESYNC at +1500 (the bar's first beat, sent at once,
// a late target's too) and a tick at +2000. Each row: a target's keys, the value of each beat, when
// each message went (ms after the start) and, for time-tagged ones, the instant each tag carries.
TEST(OscSenderBeatValue, OneBarBeatAndPulseCarryTheirValuesOnTimeWithLatencyAndTimeTags) {
  using BV = std::vector<osc::Argument>;
  const osc::Argument ON = 1.0f, OFF = 0.0f;
  const auto i = [](int v) { return osc::Argument{std::int32_t{v}}; };
  struct Row {
    const char* name;
    std::vector<Override> keys;
    BV values;
    std::vector<double> sent_ms;
    std::vector<double> tags_ms;  // empty: not tagged
  };
  const auto value = [](const char* v) {
    return Override{OscTarget::BEAT_VALUE, json::Value(std::string(v))};
  };
  const std::vector<Row> rows = {
      {"absent", {}, {i(1), i(1), i(1), i(1), i(1)}, {300, 800, 1300, 1500, 2000}, {}},
      {"one", {value("one")}, {i(1), i(1), i(1), i(1), i(1)}, {300, 800, 1300, 1500, 2000}, {}},
      {"unknown",
       {value("ONE!")},
       {i(1), i(1), i(1), i(1), i(1)},
       {300, 800, 1300, 1500, 2000},
       {}},
      {"bar",
       {value("bar_beat")},
       {i(1), i(2), i(3), i(1), i(2)},
       {300, 800, 1300, 1500, 2000},
       {}},
      {"bar lead",
       {value("bar_beat"), {OscTarget::LATENCY_MS, ms(30)}},
       {i(1), i(2), i(3), i(1), i(2)},
       {270, 770, 1270, 1500, 1970},
       {}},
      {"bar late",
       {value("bar_beat"), {OscTarget::LATENCY_MS, ms(-20)}},
       {i(1), i(2), i(3), i(1), i(2)},
       {320, 820, 1320, 1500, 2020},
       {}},
      {"pulse",
       {value("pulse")},
       {ON, OFF, ON, OFF, ON, OFF, ON, OFF, ON, OFF},
       {300, 350, 800, 850, 1300, 1350, 1500, 1550, 2000, 2050},
       {}},
      {"pulse 20",
       {value("pulse"), {OscTarget::PULSE_MS, ms(20)}},
       {ON, OFF, ON, OFF, ON, OFF, ON, OFF, ON, OFF},
       {300, 320, 800, 820, 1300, 1320, 1500, 1520, 2000, 2020},
       {}},
      // Longer than half a beat: half a beat, so the next beat rises again.
      {"pulse long",
       {value("pulse"), {OscTarget::PULSE_MS, ms(400)}},
       {ON, OFF, ON, OFF, ON, OFF, ON, OFF, ON, OFF},
       {300, 550, 800, 1050, 1300, 1500, 1500, 1750, 2000, 2250},
       {}},
      {"pulse tagged lead",
       {value("pulse"), {OscTarget::LATENCY_MS, ms(30)}, {OscTarget::TIMETAG, true}},
       {ON, OFF, ON, OFF, ON, OFF, ON, OFF, ON, OFF},
       {270, 320, 770, 820, 1270, 1320, 1500, 1550, 1970, 2020},
       {300, 350, 800, 850, 1300, 1350, 1500, 1550, 2000, 2050}},
      {"pulse tagged late",
       {value("pulse"), {OscTarget::LATENCY_MS, ms(-20)}, {OscTarget::TIMETAG, true}},
       {ON, OFF, ON, OFF, ON, OFF, ON, OFF, ON, OFF},
       {320, 370, 820, 870, 1320, 1370, 1500, 1550, 2020, 2070},
       {300, 350, 800, 850, 1300, 1350, 1500, 1550, 2000, 2050}},
  };
  std::vector<TimedReceiver> receivers(rows.size());
  TcpPeer tcp;
  json::Array targets;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::vector<Override> keys = rows[k].keys;
    keys.push_back({OscTarget::SEND_RESYNC, false});
    targets.push_back(target(rows[k].name, receivers[k].port(), keys));
  }
  targets.push_back(target("tcp pulse", tcp.port(),
                           {value("pulse"), {OscTarget::SEND_RESYNC, false}}, /*tcp=*/true));

  ManualTimers timers(Rig::START);
  std::map<std::string, std::vector<double>> sends;
  OscSender sender(
      targets,
      [&](const std::string& label) {
        sends[label].push_back(std::round((timers.now() - Rig::START) * 10000.0) / 10.0);
      },
      nullptr, timers.clock());
  BarOutput output(sender);
  NoView view;
  Metronome metro(timers, output, view, {timers.clock(), [] { return true; }, [] { return 500; }});
  output.metro = &metro;
  metro._phase_correct(Rig::START + 0.3);
  timers.advance_to(Rig::START + 1.5);
  metro._resync();
  timers.advance_to(Rig::START + 2.4);
  metro.cancel_tick();

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(on_time(sends[row.name], row.sent_ms));
    const std::vector<Datagram> got = receivers[k].take();
    ASSERT_EQ(got.size(), row.values.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
      const auto want =
          row.tags_ms.empty()
              ? osc::encode("/beat", row.values[n])
              : osc::encode_bundle(
                    "/beat", row.values[n],
                    osc::time_tag(sender._ntp_time(Rig::START + row.tags_ms[n] / 1000.0)));
      EXPECT_EQ(got[n].bytes, *want) << "message " << n;
    }
  }
  // Over TCP as well: each pulse a rise and a fall, framed one by one.
  Bytes frames;
  for (int beat = 0; beat < 5; ++beat) {
    for (const osc::Argument& a : {ON, OFF}) {
      const Bytes f = osc::slip_frame(*osc::encode("/beat", a));
      frames.insert(frames.end(), f.begin(), f.end());
    }
  }
  EXPECT_EQ(tcp.read(), frames);
}

// A sender swapped in mid-run, or gone, while a pulse is up ends it at once: a desk that steps on
// rises would otherwise miss the next beat. Without a schedule there is no timer to wait on, and
// the fall follows the rise at once.
TEST(OscSenderBeatValue, APulseUpWhenItsSenderIsReplacedOrGoneFallsAtOnce) {
  TimedReceiver desk;
  const json::Array targets{
      target("desk", desk.port(), {{OscTarget::BEAT_VALUE, json::Value(std::string("pulse"))}})};
  const Bytes RISE = *osc::encode("/beat", 1.0f), FALL = *osc::encode("/beat", 0.0f);
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "gone");
    ManualTimers timers(Rig::START);
    auto sender = std::make_unique<OscSender>(targets, nullptr, nullptr, timers.clock());
    sender->schedule_beat(Rig::START + 0.5, 0.5, timers);
    timers.advance_to(Rig::START + 0.5);
    sender->send_beat();
    timers.advance_to(Rig::START + 0.51);
    if (replaced) {
      auto fresh = std::make_unique<OscSender>(targets, nullptr, nullptr, timers.clock());
      fresh->take_beats_from(*sender);
      sender = std::move(fresh);
    } else {
      sender.reset();
    }
    std::vector<Datagram> got = desk.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, RISE);
    EXPECT_EQ(got[1].bytes, FALL);
    timers.advance_to(Rig::START + 1.0);
    EXPECT_TRUE(desk.take().empty()) << "a second fall";
  }
  OscSender unscheduled(targets, nullptr, nullptr);
  unscheduled.send_beat();
  const std::vector<Datagram> got = desk.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, FALL);
}

// --- on real time ------------------------------------------------------------------------------

// The metronome ticks `beats` times, 250 ms apart from 0.1 s on, through the sender; its timers
// run on the real clock, as the event loop's do.
void tick_on_real_time(OscSender& sender, int beats) {
  constexpr int PERIOD_MS = 250;
  RealTimers timers;
  SenderOutput output(sender);
  NoView view;
  Metronome metro(timers, output, view,
                  {system_clock(), [] { return true; }, [] { return PERIOD_MS; }});
  metro._phase_correct(steady_seconds() + 0.1);
  timers.run_until(steady_seconds() + 0.1 + (beats - 0.5) * PERIOD_MS / 1000.0);
  metro.cancel_tick();
}

// Arrival times are the kernel's (on Windows the receiving thread's).
TEST(OscSenderBeatTiming, ATargetWith30MsLatencyReceivesEachBeat30MsBeforeOneWithout) {
  TimedReceiver lead, zero;
  OscSender sender(json::Array{target("lead", lead.port(), {{OscTarget::LATENCY_MS, ms(30)}}),
                               target("zero", zero.port())},
                   nullptr, nullptr);
  constexpr int BEATS = 8;
  tick_on_real_time(sender, BEATS);

  const std::vector<Datagram> early = lead.take();
  const std::vector<Datagram> on_beat = zero.take();
  ASSERT_EQ(early.size(), static_cast<std::size_t>(BEATS));
  ASSERT_EQ(on_beat.size(), static_cast<std::size_t>(BEATS));
  std::vector<double> leads_ms;
  for (int i = 0; i < BEATS; ++i) leads_ms.push_back((on_beat[i].arrival - early[i].arrival) * 1e3);
  const std::string all = testing::PrintToString(leads_ms);
  EXPECT_NEAR(median(leads_ms), 30.0, 2.0) << all;
  // A timer woken late on a busy machine moves one beat; the median holds the rule.
  for (double l : leads_ms) EXPECT_NEAR(l, 30.0, one_beat_tolerance_ms()) << all;
}

// A time-tagged beat with 30 ms of latency arrives 30 ms before its tag, and its tag is the
// instant at which a target without latency receives its plain beat (the tick, up to 1 ms
// before the beat because delays are whole milliseconds). Both are read on the system clock,
// the tags through the offset the sender took once from the program's clock.
TEST(OscSenderBeatTiming, ATimeTaggedBeatArrivesItsLatencyAheadOfItsTagWhichIsTheTick) {
  TimedReceiver tagged, zero;
  OscSender sender(
      json::Array{target("tagged", tagged.port(),
                         {{OscTarget::LATENCY_MS, ms(30)}, {OscTarget::TIMETAG, true}}),
                  target("zero", zero.port())},
      nullptr, nullptr);
  constexpr int BEATS = 6;
  tick_on_real_time(sender, BEATS);

  const std::vector<Datagram> bundles = tagged.take();
  const std::vector<Datagram> on_beat = zero.take();
  ASSERT_EQ(bundles.size(), static_cast<std::size_t>(BEATS));
  ASSERT_EQ(on_beat.size(), static_cast<std::size_t>(BEATS));
  constexpr double UNIX_TO_NTP = 2208988800.0;
  std::vector<double> ahead_ms, tag_after_tick_ms;
  for (int i = 0; i < BEATS; ++i) {
    const Bytes& b = bundles[i].bytes;
    ASSERT_EQ(b.size(), 36u);
    const auto word = [&](std::size_t at) {
      return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
             (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    };
    const osc::TimeTag tag{word(8), word(12)};
    EXPECT_EQ(b, osc::encode_bundle("/beat", std::int32_t{1}, tag));
    const double tag_unix = tag.sec + tag.frac / 4294967296.0 - UNIX_TO_NTP;
    ahead_ms.push_back((tag_unix - bundles[i].arrival) * 1e3);
    tag_after_tick_ms.push_back((tag_unix - on_beat[i].arrival) * 1e3);
  }
  const std::string all =
      testing::PrintToString(ahead_ms) + " " + testing::PrintToString(tag_after_tick_ms);
  // A busy machine wakes a timer late now and then; the median shows the rule, every beat that
  // it is the same beat and the same clock.
  EXPECT_NEAR(median(ahead_ms), 30.0, 2.0) << all;
  EXPECT_NEAR(median(tag_after_tick_ms), 0.5, 2.0) << all;
  for (int i = 0; i < BEATS; ++i) {
    EXPECT_NEAR(ahead_ms[i], 30.0, one_beat_tolerance_ms()) << all;
    EXPECT_NEAR(tag_after_tick_ms[i], 0.5, one_beat_tolerance_ms()) << all;
  }
}

}  // namespace
}  // namespace korvane
