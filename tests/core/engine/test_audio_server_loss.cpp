// The audio server dying under a running capture: the engine notices the silent stream, reports
// it once, and PortAudio is shut down without aborting the process; capture works again once the
// server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Reports {
  std::mutex mutex;
  std::size_t levels = 0;
  std::vector<std::string> errors;
  Steady::time_point first_error;

  EngineCallbacks callbacks() {
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](double) {};
    cb.on_error = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      if (errors.empty()) first_error = Steady::now();
      errors.push_back(m);
    };
    cb.on_level = [this](std::span<const double>) {
      std::lock_guard lock(mutex);
      ++levels;
    };
    return cb;
  }
  std::size_t level_count() {
    std::lock_guard lock(mutex);
    return levels;
  }
  std::size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

std::vector<float> sine(int rate_hz, double seconds) {
  std::vector<float> s(static_cast<std::size_t>(rate_hz * seconds));
  for (std::size_t n = 0; n < s.size(); ++n) {
    s[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * n / rate_hz));
  }
  return s;
}

// ALSA lists the device only if its JACK client opens in time, which a heavily loaded machine
// now and then misses; a few listings tell a slow server from a missing device.
std::optional<int> find_device() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    PortAudioSession session;
    const auto devices = list_audio_devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].name == test::PrivateAudioServer::DEVICE) return static_cast<int>(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return std::nullopt;
}

TEST(AudioServerLoss, KilledServerIsReportedOnceAndCaptureWorksAgainWhenItIsBack) {
  test::PrivateAudioServer server;
  server.play(sine(server.rate_hz(), 30.0));
  const std::optional<int> device = find_device();
  ASSERT_TRUE(device) << "no device " << test::PrivateAudioServer::DEVICE;

  Reports lost;
  auto engine = std::make_unique<BPMEngine>(
      EngineParams{.device_index = device, .buffer_size = 512, .hop_size = 256}, lost.callbacks());
  engine->start();
  ASSERT_TRUE(test::eventually([&] { return lost.level_count() > 20; }, 3000ms));

  const auto killed_at = Steady::now();
  server.kill_server();
  ASSERT_TRUE(test::eventually([&] { return lost.error_count() > 0; }, 4000ms))
      << "a stream that stopped delivering went unreported";
  const double detect_secs = std::chrono::duration<double>(lost.first_error - killed_at).count();
  EXPECT_LT(detect_secs, BPMEngine::STALL_SECS + 0.6);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(lost.mutex);
    ASSERT_EQ(lost.errors.size(), 1u);
    EXPECT_NE(lost.errors[0].find("stopped delivering sound"), std::string::npos) << lost.errors[0];
    EXPECT_NE(lost.errors[0].find(test::PrivateAudioServer::DEVICE), std::string::npos);
  }
  // The capture thread has ended, and PortAudio's shutdown behind it did not abort us.
  const auto t0 = Steady::now();
  engine->stop();
  engine.reset();
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 0.2);
  EXPECT_TRUE(PortAudioSession::kept_initialised());

  server.start();
  Reports back;
  engine = std::make_unique<BPMEngine>(
      EngineParams{.device_index = device, .buffer_size = 512, .hop_size = 256}, back.callbacks());
  engine->start();
  EXPECT_TRUE(test::eventually([&] { return back.level_count() > 20; }, 3000ms));
  std::this_thread::sleep_for(BPMEngine::STALL_SECS * 1s + 200ms);
  engine->stop();
  EXPECT_EQ(back.error_count(), 0u) << back.errors.front();
  EXPECT_GT(back.level_count(), 200u) << "blocks kept coming past the stall bound";
}

TEST(AudioServerLoss, SessionsEndNormallyWhileTheServerLives) {
  test::PrivateAudioServer server;
  ASSERT_TRUE(find_device());  // a full initialise and terminate with the JACK host API present
  ASSERT_TRUE(find_device());
  EXPECT_FALSE(PortAudioSession::kept_initialised());
}

}  // namespace
}  // namespace korvane
