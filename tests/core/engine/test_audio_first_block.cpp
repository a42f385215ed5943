// The first block of a device stream, on PortAudio's callback thread, is as cheap as any other:
// the capture back-end has made the FFT plans and tables before the stream started, so that
// block neither allocates nor takes a lock (counted as in test_engine_alloc.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"
#include "support/alloc_counter.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace alloc_counter;

TEST(AudioFirstBlock, TheFirstBlockOnTheAudioThreadAllocatesAndLocksNothing) {
  static const PortAudioSession* const session = new PortAudioSession;  // see test_audio_engine
  (void)session;
  const char* device = std::getenv("KORVANE_TEST_DEVICE");
  const char* wavfile = std::getenv("KORVANE_TEST_WAVFILE");
  const char* rate = std::getenv("KORVANE_TEST_RATE");
  ASSERT_TRUE(device && wavfile && rate) << "run through ctest (audio_device fixture)";
  std::optional<int> index;
  const auto devices = list_audio_devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name == device) index = static_cast<int>(i);
  }
  ASSERT_TRUE(index) << "no PortAudio device '" << device << "'";
  {
    std::vector<float> sine(static_cast<std::size_t>(std::stoi(rate)));
    for (std::size_t n = 0; n < sine.size(); ++n) {
      sine[n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * n / 44100.0));
    }
    std::ofstream out(wavfile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sine.data()),
              static_cast<std::streamsize>(sine.size() * sizeof(float)));
    ASSERT_TRUE(out.good());
  }
  {
    // The counter sees the counted thread's allocations.
    g_counted_thread = pthread_self();
    g_counting = true;
    const long before = g_allocations.load();
    auto* volatile probe = new std::vector<int>(8);
    delete probe;
    g_counting = false;
    ASSERT_GT(g_allocations.load(), before);
  }

  for (const int buffer : {512, 128}) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    std::atomic<int> blocks{0};
    std::atomic<long> allocations{-1}, locks{-1};
    long allocations_before = 0, locks_before = 0;  // the audio thread's own
    std::atomic<bool> errored{false};
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](double) {};
    cb.on_error = [&](const std::string&) { errored = true; };
    cb.on_level = [](std::span<const double>) {};
    // The whole block step lies between these two: capture first, the onset value last.
    cb.on_debug_capture = [&](double, double) {
      if (blocks.load() != 0) return;
      g_counted_thread = pthread_self();
      allocations_before = g_allocations.load();
      locks_before = g_locks.load();
      g_counting = true;
    };
    cb.on_debug_odf = [&](double, double, bool) {
      if (blocks.fetch_add(1) != 0) return;
      g_counting = false;
      allocations = g_allocations.load() - allocations_before;
      locks = g_locks.load() - locks_before;
    };
    BPMEngine engine({.device_index = index, .buffer_size = buffer, .hop_size = buffer / 2}, cb);
    engine.start();
    EXPECT_TRUE(test::eventually([&] { return blocks.load() >= 3 || errored.load(); }));
    engine.stop();
    g_counting = false;
    ASSERT_FALSE(errored.load());
    EXPECT_EQ(allocations.load(), 0);
    if (LOCKS_COUNTED) {
      EXPECT_EQ(locks.load(), 0);
    }
  }
}

}  // namespace
}  // namespace korvane
