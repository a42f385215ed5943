// The loopback layer on a real, private PulseAudio server with null sinks: what it lists, what
// its recorder delivers, and that neither an absent server nor a stop keeps anyone waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/engine/bpm_engine.h"
#include "core/engine/loopback_pulse.h"
#include "support/pulse_server.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using test::PrivatePulseServer;
constexpr const char* SINK_NAME = "KORVANE test sink";

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A sine at `hz` and `amplitude` on every channel, interleaved, at the server's rate.
std::vector<float> sine(double hz, double amplitude, double secs, int channels) {
  const auto frames = static_cast<std::size_t>(secs * PrivatePulseServer::RATE);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / PrivatePulseServer::RATE;
    for (int c = 0; c < channels; ++c) {
      out[i * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * t));
    }
  }
  return out;
}

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The frequency of channel 0 from its rising zero crossings.
// The frequency of a sine from the median distance between its upward zero crossings: a gap
// that the recorder filled with zeros (a server that ran late on a loaded machine) adds an odd
// distance or two, which the median leaves out.
double frequency(const std::vector<float>& s, int channels, int rate) {
  std::vector<std::size_t> distances;
  std::size_t last = 0;
  for (std::size_t i = channels; i < s.size(); i += channels) {
    if (!(s[i - channels] < 0.0f && s[i] >= 0.0f)) continue;
    const std::size_t frame = i / channels;
    if (last != 0) distances.push_back(frame - last);
    last = frame;
  }
  if (distances.empty()) return 0.0;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return static_cast<double>(rate) / static_cast<double>(distances[distances.size() / 2]);
}

// Records `secs` of audio in hops of 256 frames.
std::vector<float> record_secs(LoopbackRecorder& recorder, int rate, double secs) {
  const int hop = 256;
  std::vector<float> hop_samples(static_cast<std::size_t>(hop) * recorder.channels());
  std::vector<float> all;
  while (all.size() < static_cast<std::size_t>(secs * rate) * recorder.channels()) {
    recorder.record(hop, hop_samples);
    all.insert(all.end(), hop_samples.begin(), hop_samples.end());
  }
  return all;
}

// A unix socket that accepts connections (the kernel does, from its backlog) but never
// answers: a server that hangs.
class SilentSocket {
 public:
  explicit SilentSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(PulseLoopback, NoServerListsNothingWithinTheBound) {
  test::TempDir dir;
  SilentSocket hung(dir / "hung.sock");
  struct Case {
    const char* what;
    std::string server;
  };
  const Case cases[] = {
      {"no socket", "unix:" + (dir / "absent.sock").string()},
      {"a server that never answers", "unix:" + (dir / "hung.sock").string()},
  };
  for (const Case& c : cases) {
    ::setenv("PULSE_SERVER", c.server.c_str(), 1);
    PulseLoopbackCapture layer;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(layer.list_endpoints().empty()) << c.what;
    const double list_secs = secs_since(t0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(layer.open({SINK_NAME, true}, 48000), LoopbackError) << c.what;
    const double open_secs = secs_since(t0);
    std::printf("%s: listing %.1f ms, opening %.1f ms\n", c.what, list_secs * 1e3, open_secs * 1e3);
    // The bound plus room for a loaded machine.
    EXPECT_LT(list_secs, PulseLoopbackCapture::SERVER_TIMEOUT_SECS + 0.5) << c.what;
    EXPECT_LT(open_secs, PulseLoopbackCapture::SERVER_TIMEOUT_SECS + 0.5) << c.what;
  }
  ::unsetenv("PULSE_SERVER");
}

TEST(PulseLoopback, ListsEachSinkByDescriptionDefaultFirst) {
  PrivatePulseServer server(SINK_NAME);
  PulseLoopbackCapture layer;
  using Names = std::vector<std::string>;
  auto names = [&] {
    Names out;
    for (const LoopbackEndpoint& e : layer.list_endpoints()) {
      EXPECT_TRUE(e.is_loopback) << e.name;
      out.push_back(e.name);
    }
    return out;
  };
  EXPECT_EQ(names(), Names{SINK_NAME});
  const std::string second = server.add_sink("Second Output");
  EXPECT_EQ(names(), (Names{SINK_NAME, "Second Output"}));
  server.set_default_sink(second);
  EXPECT_EQ(names(), (Names{"Second Output", SINK_NAME}));
}

// What the recorder delivers, on both servers that speak PulseAudio's protocol.
class PulseLoopbackOn : public ::testing::TestWithParam<PrivatePulseServer::Kind> {};

INSTANTIATE_TEST_SUITE_P(Servers, PulseLoopbackOn,
                         ::testing::Values(PrivatePulseServer::Kind::pulseaudio,
                                           PrivatePulseServer::Kind::pipewire),
                         [](const auto& info) {
                           return info.param == PrivatePulseServer::Kind::pipewire ? "PipeWire"
                                                                                   : "PulseAudio";
                         });

TEST_P(PulseLoopbackOn, RecordsWhatTheSinkPlaysAtTheRequestedRate) {
  PrivatePulseServer server(SINK_NAME, 2, GetParam());
  const int player = server.play(sine(1000.0, 0.5, 8.0, 2), 2);
  PulseLoopbackCapture layer;
  // 44100 Hz where the sink runs at 48000: the server converts.
  auto recorder = layer.open({SINK_NAME, true}, 44100);
  ASSERT_EQ(recorder->channels(), 2);
  // An idle null sink hands its first block (up to 2 s) over at once, a backlog the reported
  // latency includes; wait until the player's audio is there and the backlog has been read.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> got;
  while ((rms(got) < 0.3 || recorder->capture_latency_secs() > 0.1) && secs_since(t0) < 6.0) {
    got = record_secs(*recorder, 44100, 0.05);
  }
  EXPECT_GT(recorder->capture_latency_secs(), 0.0);
  EXPECT_LT(recorder->capture_latency_secs(), 0.1);
  got = record_secs(*recorder, 44100, 0.5);
  test::PrivatePulseServer::stop(player);
  EXPECT_NEAR(rms(got), 0.5 / std::sqrt(2.0), 0.02);
  // A recording at the sink's 48000 Hz taken for 44100 would read 1088 Hz (40.5 frames a period
  // against 44.1, so the median distance is 40 or 41, not 44 or 45).
  EXPECT_NEAR(frequency(got, 2, 44100), 1000.0, 30.0);
  recorder->close();
}

TEST_P(PulseLoopbackOn, SilentSinkStillDeliversFrames) {
  PrivatePulseServer server(SINK_NAME, 2, GetParam());
  PulseLoopbackCapture layer;
  auto recorder = layer.open({SINK_NAME, true}, 48000);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<float> got = record_secs(*recorder, 48000, 1.0);
  const double secs = secs_since(t0);
  std::printf("1 s of silence recorded in %.2f s\n", secs);
  EXPECT_EQ(rms(got), 0.0);
  // An idle null sink of PulseAudio may hold its first block back for up to 2 s.
  EXPECT_LT(secs, 1.0 + PulseLoopbackCapture::STALL_TIMEOUT_SECS);
}

TEST(PulseLoopback, SinkAddedWhileRecordingDoesNotDisturbTheRecorder) {
  PrivatePulseServer server(SINK_NAME);
  const int player = server.play(sine(440.0, 0.5, 10.0, 2), 2);
  PulseLoopbackCapture layer;
  auto recorder = layer.open({SINK_NAME, true}, 48000);
  const auto t0 = std::chrono::steady_clock::now();
  while (rms(record_secs(*recorder, 48000, 0.1)) < 0.3 && secs_since(t0) < 5.0) {
  }
  std::atomic<bool> done{false};
  std::vector<float> during;
  std::string failure;
  std::thread reader([&] {
    try {
      while (!done.load()) {
        const std::vector<float> block = record_secs(*recorder, 48000, 0.05);
        during.insert(during.end(), block.begin(), block.end());
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const std::string added = server.add_sink("Plugged In");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done.store(true);
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(during.size(), static_cast<std::size_t>(0.3 * 48000 * 2));
  EXPECT_NEAR(rms(during), 0.5 / std::sqrt(2.0), 0.02);
  // The new sink becomes the default: the server moves the music (its player named no sink
  // the server keeps) over to it, while the recorder stays on the output it was opened on,
  // now silent, and keeps delivering.
  server.set_default_sink(added);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  record_secs(*recorder, 48000, 0.3);  // what was captured before the move
  const std::vector<float> after = record_secs(*recorder, 48000, 0.3);
  test::PrivatePulseServer::stop(player);
  EXPECT_LT(rms(after), 0.01);
}

TEST(PulseLoopback, CloseWhileRecordWaitsEndsItPromptly) {
  PrivatePulseServer server(SINK_NAME);
  PulseLoopbackCapture layer;
  auto recorder = layer.open({SINK_NAME, true}, 48000);
  const int frames = 10 * 48000;  // ten seconds: still waiting when the close comes
  std::vector<float> out(static_cast<std::size_t>(frames) * recorder->channels());
  std::atomic<bool> threw{false};
  std::atomic<double> ended_at{0.0};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    try {
      recorder->record(frames, out);
    } catch (const LoopbackError&) {
      threw.store(true);
    }
    ended_at.store(secs_since(t0));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double closed_at = secs_since(t0);
  recorder->close();
  const double close_returned = secs_since(t0) - closed_at;
  reader.join();
  const double record_returned = ended_at.load() - closed_at;
  std::printf("after close(): close returned in %.1f ms, record in %.1f ms\n", close_returned * 1e3,
              record_returned * 1e3);
  EXPECT_TRUE(threw.load());
  EXPECT_LT(close_returned, 0.5);
  EXPECT_LT(record_returned, 0.5);
}

// The engine's loopback back-end on the real layer, as the program runs it.
struct EngineOnTheMonitor {
  std::atomic<int> levels{0};
  std::atomic<double> level{0.0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  std::unique_ptr<BPMEngine> engine;

  EngineOnTheMonitor() {
    EngineCallbacks callbacks;
    callbacks.on_beat = [] {};
    callbacks.on_bpm = [](double) {};
    callbacks.on_error = [this](const std::string& m) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(m);
    };
    callbacks.on_level = [this](std::span<const double> l) {
      level.store(l.empty() ? 0.0 : l[0]);
      ++levels;
    };
    engine = std::make_unique<BPMEngine>(EngineParams{.buffer_size = 1024,
                                                      .hop_size = 256,
                                                      .smoothing = 4,
                                                      .loopback = true,
                                                      .sc_device_name = SINK_NAME},
                                         callbacks, system_clock(),
                                         std::make_shared<PulseLoopbackCapture>());
  }
  std::vector<std::string> error_list() {
    std::lock_guard lock(errors_mutex);
    return errors;
  }
};

TEST(PulseLoopback, EngineRunsOnTheMonitorAndStopsPromptly) {
  PrivatePulseServer server(SINK_NAME);
  const int player = server.play(sine(200.0, 0.5, 6.0, 2), 2);
  EngineOnTheMonitor run;
  run.engine->start();
  EXPECT_TRUE(test::eventually([&] { return run.level.load() > 0.3; }))
      << "level " << run.level.load() << " after " << run.levels.load() << " blocks";
  const auto t0 = std::chrono::steady_clock::now();
  run.engine->stop();
  const double stop_secs = secs_since(t0);
  test::PrivatePulseServer::stop(player);
  std::printf("engine stop took %.1f ms\n", stop_secs * 1e3);
  EXPECT_LT(stop_secs, 1.0);  // its own wait gives up only at STOP_WAIT_SECS
  EXPECT_EQ(run.error_list(), std::vector<std::string>{});
}

// A server that dies under a running capture ends it with the loopback failure message: the
// stream fails at once and no rate can be opened any more.
TEST(PulseLoopback, ServerGoneEndsTheRunWithTheLoopbackFailure) {
  PrivatePulseServer server(SINK_NAME);
  const int player = server.play(sine(200.0, 0.5, 6.0, 2), 2);
  EngineOnTheMonitor run;
  run.engine->start();
  ASSERT_TRUE(test::eventually([&] { return run.level.load() > 0.3; }));
  const auto t0 = std::chrono::steady_clock::now();
  server.kill_server();
  EXPECT_TRUE(test::eventually([&] { return !run.error_list().empty(); }));
  std::printf("error reported %.1f ms after the server was killed\n", secs_since(t0) * 1e3);
  run.engine->stop();
  test::PrivatePulseServer::stop(player);
  const std::vector<std::string> errors = run.error_list();
  ASSERT_EQ(errors.size(), 1u);
  std::printf("%s\n", errors[0].c_str());
  EXPECT_TRUE(errors[0].starts_with("Loopback recording failed")) << errors[0];
}

}  // namespace
}  // namespace korvane
