// The device back-end on real PortAudio, reading the virtual input device of the audio_device
// fixture: a raw float32 file played at a fixed rate, paced in about real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"
#include "core/log.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int HOP = 256;

// The names of this process's threads, as top -H shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Every level report with its arrival time, and every error.
struct Recording {
  std::mutex mutex;
  SteadyClock::time_point t0 = SteadyClock::now();
  std::vector<double> levels;
  std::vector<double> arrival_secs;
  std::vector<std::size_t> level_counts;
  std::vector<std::string> errors;
  int throw_at_call = 0;  // on_level throws on this call (1-based); 0 = never

  EngineCallbacks callbacks() {
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](double) {};
    cb.on_error = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      errors.push_back(m);
    };
    cb.on_level = [this](std::span<const double> lv) {
      std::lock_guard lock(mutex);
      levels.push_back(lv.empty() ? -1.0 : lv[0]);
      arrival_secs.push_back(seconds_since(t0));
      level_counts.push_back(lv.size());
      if (static_cast<int>(levels.size()) == throw_at_call) {
        throw std::runtime_error("level meter went away");
      }
    };
    return cb;
  }
  std::size_t level_calls() {
    std::lock_guard lock(mutex);
    return levels.size();
  }
  std::vector<std::string> error_list() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

class AudioEngine : public ::testing::Test {
 protected:
  // ALSA unloads its plugins whenever PortAudio terminates, and what the JACK plugin allocated
  // then shows as a leak of an unknown module, which no leak suppression can name. One session
  // for the whole binary keeps PortAudio and the plugins loaded, as a long-running program does.
  static void SetUpTestSuite() {
    static const PortAudioSession* const session = new PortAudioSession;
    (void)session;
  }
  void SetUp() override {
    const char* device = std::getenv("KORVANE_TEST_DEVICE");
    const char* wavfile = std::getenv("KORVANE_TEST_WAVFILE");
    const char* rate = std::getenv("KORVANE_TEST_RATE");
    if (!device || !wavfile || !rate) {
      FAIL() << "KORVANE_TEST_DEVICE, KORVANE_TEST_WAVFILE and KORVANE_TEST_RATE are not set: run "
                "through ctest (audio_device fixture) or source the env.sh that "
                "scripts/test-audio-device start writes";
    }
    wavfile_ = wavfile;
    rate_hz_ = std::stoi(rate);
    const auto devices = list_audio_devices();
    std::string names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].name == device) device_index_ = static_cast<int>(i);
      names += " '" + devices[i].name + "'";
    }
    ASSERT_TRUE(device_index_) << "no PortAudio device '" << device << "'; devices:" << names;
  }

  // The device plays this from its start for each new stream, then silence.
  void play(const std::vector<float>& samples) {
    std::ofstream out(wavfile_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    ASSERT_TRUE(out.good()) << "cannot write " << wavfile_;
  }

  std::unique_ptr<BPMEngine> engine(Recording& rec, std::optional<int> device) {
    return std::make_unique<BPMEngine>(
        EngineParams{.device_index = device, .buffer_size = 2 * HOP, .hop_size = HOP},
        rec.callbacks());
  }

  std::string wavfile_;
  int rate_hz_ = 0;
  std::optional<int> device_index_;
};

TEST_F(AudioEngine, StreamDeliversOneLevelPerBlockAtTheDeviceRate) {
  // One second of a sine with exactly four periods per block, so every full block has the
  // sine's RMS whatever its phase; silence follows.
  constexpr double AMPLITUDE = 0.5;
  constexpr int PERIODS_PER_BLOCK = 4;
  std::vector<float> sine(static_cast<std::size_t>(rate_hz_));
  for (std::size_t n = 0; n < sine.size(); ++n) {
    sine[n] = static_cast<float>(AMPLITUDE *
                                 std::sin(2.0 * std::numbers::pi * PERIODS_PER_BLOCK * n / HOP));
  }
  play(sine);

  Recording rec;
  auto eng = engine(rec, device_index_);
  eng->start();
  std::this_thread::sleep_for(2600ms);
  // The analysis runs on the host library's thread, named by its first block; the library's
  // other threads keep the program's name, so CPU figures per thread can tell them apart.
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "kv-capture"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "kv-engine"), 1);
  const auto t0 = SteadyClock::now();
  eng->stop();
  const double stop_secs = seconds_since(t0);
  EXPECT_LT(stop_secs, 0.2);

  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  ASSERT_GT(rec.levels.size(), 200u);
  EXPECT_TRUE(std::all_of(rec.level_counts.begin(), rec.level_counts.end(), [](std::size_t n) {
    return n == 1;
  })) << "one channel, so one level per block";

  // Block rate over 2 s of wall time, once the stream has settled. The device keeps about real
  // time, but on a loaded machine its server falls behind (76 % once, under ASan beside the
  // other tests); never ahead. The rate itself is checked by the sine below.
  const auto in_window = std::count_if(rec.arrival_secs.begin(), rec.arrival_secs.end(),
                                       [](double t) { return t >= 0.5 && t < 2.5; });
  const double expected_blocks = 2.0 * rate_hz_ / HOP;
  EXPECT_GT(static_cast<double>(in_window), 0.6 * expected_blocks);
  EXPECT_LT(static_cast<double>(in_window), 1.1 * expected_blocks);

  // The stream runs at the device's own rate: one second of file fills rate / HOP whole blocks
  // (at any other rate it would be resampled and take another count of blocks).
  const double sine_rms = AMPLITUDE / std::sqrt(2.0);
  const auto full_blocks = std::count_if(rec.levels.begin(), rec.levels.end(),
                                         [&](double v) { return std::abs(v - sine_rms) < 1e-5; });
  EXPECT_GE(full_blocks, rate_hz_ / HOP - 1);
  EXPECT_LE(full_blocks, rate_hz_ / HOP);
  EXPECT_NEAR(rec.levels.back(), 0.0, 1e-9) << "silence after the file's end";
}

// The engine dates a block at the capture of its end, from PortAudio's times, not at the moment
// the callback runs: never after that moment, and on the device's sample clock. The host hands
// over several blocks at once, so the callbacks come in bursts; the capture times still advance
// by one block each.
TEST_F(AudioEngine, BlocksAreDatedAtTheirCaptureBeforeTheyArrive) {
  play(std::vector<float>(static_cast<std::size_t>(rate_hz_), 0.25f));
  Recording rec;
  std::mutex mutex;
  std::vector<double> block_times, read_times;
  EngineCallbacks cb = rec.callbacks();
  cb.on_debug_capture = [&](double block_time, double read_time) {
    std::lock_guard lock(mutex);
    block_times.push_back(block_time);
    read_times.push_back(read_time);
  };
  BPMEngine eng({.device_index = device_index_, .buffer_size = 2 * HOP, .hop_size = HOP},
                std::move(cb));
  eng.start();
  std::this_thread::sleep_for(1500ms);
  eng.stop();

  std::lock_guard lock(mutex);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  ASSERT_GT(block_times.size(), 100u);
  const double block_secs = static_cast<double>(HOP) / rate_hz_;
  double max_age = 0.0;
  std::size_t steady = 0;
  for (std::size_t i = 0; i < block_times.size(); ++i) {
    const double age = read_times[i] - block_times[i];
    EXPECT_GE(age, 0.0) << "block " << i << " dated after it arrived";
    EXPECT_LT(age, 0.5) << "block " << i;
    max_age = std::max(max_age, age);
    if (i > 0 && std::abs(block_times[i] - block_times[i - 1] - block_secs) < 0.001) ++steady;
  }
  EXPECT_GT(max_age, 0.5 * block_secs) << "no capture latency was taken into account";
  // A callback preempted between the stream's time and the clock's reading shifts its block a
  // little, and each shifted block spoils two steps; under a sanitizer on a loaded machine 40 %
  // of the steps were seen spoilt. Blocks dated on arrival instead come in bursts, with
  // almost no step of one block, hence a third.
  EXPECT_GE(steady, (block_times.size() - 1) / 3) << "capture times advance by one block each";
}

TEST_F(AudioEngine, InvalidDeviceIndexIsReportedOnceAndCaptureEnds) {
  Recording rec;
  auto eng = engine(rec, 9999);
  eng->start();
  ASSERT_TRUE(test::eventually([&] { return !rec.error_list().empty(); }));
  std::this_thread::sleep_for(200ms);
  const auto t0 = SteadyClock::now();
  eng->stop();
  EXPECT_LT(seconds_since(t0), 0.05) << "the capture thread had already ended";
  ASSERT_EQ(rec.error_list().size(), 1u);
  EXPECT_NE(rec.error_list()[0].find("9999"), std::string::npos) << rec.error_list()[0];
  EXPECT_EQ(rec.level_calls(), 0u);
}

TEST_F(AudioEngine, FailureInsideTheCallbackIsReportedOnceAndCaptureEnds) {
  play(std::vector<float>(static_cast<std::size_t>(rate_hz_), 0.25f));
  Recording rec;
  rec.throw_at_call = 10;
  auto eng = engine(rec, device_index_);
  eng->start();
  ASSERT_TRUE(test::eventually([&] { return !rec.error_list().empty(); }));
  std::this_thread::sleep_for(300ms);
  const auto t0 = SteadyClock::now();
  eng->stop();
  EXPECT_LT(seconds_since(t0), 0.05) << "the capture thread had already ended";
  EXPECT_EQ(rec.error_list(), std::vector<std::string>{"level meter went away"});
  EXPECT_EQ(rec.level_calls(), 10u) << "no block after the failing one";
}

// The capture thread's own lines in the program's log: the device as opened, then the failure.
TEST_F(AudioEngine, TheLogHasTheDeviceOpenedAndTheRunsFailure) {
  play(std::vector<float>(static_cast<std::size_t>(rate_hz_), 0.25f));
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  log::set_output(fileno(file));
  Recording rec;
  rec.throw_at_call = 10;
  auto eng = engine(rec, device_index_);
  eng->start();
  ASSERT_TRUE(test::eventually([&] { return !rec.error_list().empty(); }));
  eng->stop();
  log::set_output(-1);
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);

  const std::string device = std::getenv("KORVANE_TEST_DEVICE");
  const std::string opened = " korvane: device opened: " + device + " (ALSA), " +
                             std::to_string(rate_hz_) + " Hz, block " + std::to_string(HOP) +
                             " frames, capture latency ";
  const std::size_t at = text.find(opened);
  ASSERT_NE(at, std::string::npos) << text;
  const double latency_ms = std::stod(text.substr(at + opened.size()));
  EXPECT_GT(latency_ms, 0.0) << text;
  EXPECT_LT(latency_ms, 1000.0) << text;
  const std::size_t failed = text.find(" korvane: audio error: level meter went away\n");
  EXPECT_NE(failed, std::string::npos) << text;
  EXPECT_GT(failed, at) << text;
}

TEST_F(AudioEngine, ABlockLongerThanTheStallLimitIsAnInvalidBlockLength) {
  play(std::vector<float>(static_cast<std::size_t>(rate_hz_) * 4, 0.25f));
  // The buffer of 1048576 a settings file may hold: blocks of 524288 frames, some 12 s each.
  constexpr int HUGE_BUFFER = 1048576;
  Recording rec;
  BPMEngine eng(
      {.device_index = device_index_, .buffer_size = HUGE_BUFFER, .hop_size = HUGE_BUFFER / 2},
      rec.callbacks());
  eng.start();
  ASSERT_TRUE(test::eventually([&] { return !rec.error_list().empty(); }, 30s));
  eng.stop();
  ASSERT_EQ(rec.error_list().size(), 1u);
  const std::string message = rec.error_list()[0];
  EXPECT_EQ(message.rfind("Invalid block length: 524288 frames", 0), 0u) << message;
  EXPECT_EQ(message.find("stopped delivering sound"), std::string::npos) << message;
  EXPECT_EQ(rec.level_calls(), 0u);
}

}  // namespace
}  // namespace korvane
