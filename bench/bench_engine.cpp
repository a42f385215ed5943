// Throughput of the tempo analysis on one core: blocks of a synthetic beat (kick, hi-hat, noise) go
// through TempoAnalysis::process_block with every callback attached, the way the program runs it.
// Timing starts once the onset-function ring is full, so tempo updates run at their real rate;
// it uses this thread's CPU time. Printed per configuration: audio seconds analysed per CPU
// second (the smallest and the median of the runs), and from the best run the cost of a plain
// block and the extra cost of a block that runs a tempo update.
//
//   korvane-bench-engine [--seconds S] [--runs R] [--min-realtime X] [--rate HZ]
//   korvane-bench-engine --first-block R --device NAME [--buffer N]
//
// --rate runs only the configuration of that sample rate (for a profile of one of them).
//
// With --min-realtime the exit status is 1 when any configuration analyses fewer than X audio
// seconds per CPU second (in its best run).
//
// --first-block starts the engine R times in a row on the input device whose name contains NAME
// (the capture path of START, PortAudio's callback thread) and measures, on that thread, how long
// the first block's analysis takes: from the block's arrival (on_debug_capture) to its onset value
// (on_debug_odf). Printed: the first START of the process, and the smallest and median of the
// later ones, in milliseconds.
#include <portaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"
#include "core/engine/audio_devices.h"
#include "core/engine/bpm_engine.h"

namespace {

using korvane::BPMEngine;

struct Setup {
  int rate_hz;
  int buffer;  // the block is half of it
};
constexpr Setup SETUPS[] = {{44100, 512}, {48000, 128}};
constexpr double BEAT_BPM = 128.0;
constexpr double LOOP_SECS = 15.0;

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A kick on every beat, a hi-hat on the off-beats and low noise, as a whole number of blocks.
std::vector<float> make_signal(int rate_hz, int block) {
  const auto len = static_cast<std::size_t>(LOOP_SECS * rate_hz) / block * block;
  std::vector<float> x(len);
  std::uint32_t rng = 12345;
  const double beat_secs = 60.0 / BEAT_BPM;
  for (std::size_t i = 0; i < len; ++i) {
    const double t = static_cast<double>(i) / rate_hz;
    const double in_beat = std::fmod(t, beat_secs);
    const double in_half = std::fmod(t + beat_secs / 2.0, beat_secs);
    rng = rng * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(rng >> 8) / (1 << 24)) * 2.0 - 1.0;
    double v = 0.02 * noise;
    v += 0.8 * std::exp(-in_beat / 0.08) * std::sin(2.0 * std::numbers::pi * 55.0 * in_beat);
    v += 0.2 * std::exp(-in_half / 0.01) * noise;
    x[i] = static_cast<float>(v);
  }
  return x;
}

struct Result {
  double realtime = 0.0;   // audio seconds per CPU second
  double block_us = 0.0;   // a block without tempo update
  double update_us = 0.0;  // the extra cost of a block with one
  long updates = 0;
};

Result run(const Setup& setup, double seconds) {
  const int block = setup.buffer / 2;
  const std::vector<float> signal = make_signal(setup.rate_hz, block);
  const korvane::tempo::FrameTiming timing = korvane::tempo::frame_timing(setup.rate_hz, block);

  // Receivers as cheap as the program's: they store a value.
  volatile double sink = 0.0;
  double now = 0.0;
  korvane::AnalysisCallbacks cb;
  cb.on_beat = [&] { sink = now; };
  cb.on_bpm = [&](double bpm) { sink = bpm; };
  cb.on_level = [&](std::span<const double> levels) { sink = levels[0]; };
  cb.on_beat_phase = [&](double beat) { sink = beat; };
  cb.on_debug_odf = [&](double flux, double, bool) { sink = flux; };
  cb.on_debug_acf = [&](double conf, std::string_view) { sink = conf; };
  cb.on_debug_acf_curve = [&](std::span<const double> s, std::span<const double>) { sink = s[0]; };
  korvane::TempoAnalysis analysis({.hop_size = block}, cb);

  std::size_t pos = 0;
  std::uint64_t frames = 0;
  const auto step = [&] {
    ++frames;
    now = static_cast<double>(frames * block) / setup.rate_hz;
    analysis.process_block(std::span<const float>(signal).subspan(pos, block), 1, setup.rate_hz,
                           now);
    pos = (pos + block) % signal.size();
  };
  while (frames < timing.ring_len) step();  // setup and filling the ring: not timed

  const auto timed_frames = static_cast<std::uint64_t>(seconds * timing.frame_rate);
  const auto every = static_cast<std::uint64_t>(timing.update_every);
  double plain_secs = 0.0;
  double update_secs = 0.0;
  std::uint64_t plain_blocks = 0;
  long updates = 0;
  for (std::uint64_t done = 0; done < timed_frames;) {
    // The plain blocks up to the next update frame, then the update block on its own.
    const std::uint64_t next = (frames / every + 1) * every;
    const std::uint64_t plain = std::min(next - frames - 1, timed_frames - done);
    double t0 = thread_cpu_secs();
    for (std::uint64_t i = 0; i < plain; ++i) step();
    double t1 = thread_cpu_secs();
    plain_secs += t1 - t0;
    plain_blocks += plain;
    done += plain;
    if (done == timed_frames) break;
    t0 = thread_cpu_secs();
    step();
    t1 = thread_cpu_secs();
    update_secs += t1 - t0;
    ++updates;
    ++done;
  }
  Result r;
  const double total = plain_secs + update_secs;
  r.realtime = static_cast<double>(timed_frames) / timing.frame_rate / total;
  r.block_us = 1e6 * plain_secs / static_cast<double>(std::max<std::uint64_t>(plain_blocks, 1));
  r.update_us = updates > 0 ? 1e6 * update_secs / static_cast<double>(updates) - r.block_us : 0.0;
  r.updates = updates;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Milliseconds from the first block's arrival to its onset value, on the audio thread; negative
// when the engine reported an error or no block came within 5 s.
double first_block_ms(int device, int buffer) {
  using Steady = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  Steady::time_point arrived{};
  double ms = -1.0;
  bool first = true;
  korvane::EngineCallbacks cb;
  cb.on_beat = [] {};
  cb.on_bpm = [](double) {};
  cb.on_error = [&](const std::string& message) {
    std::fprintf(stderr, "engine error: %s\n", message.c_str());
    failed = true;
  };
  cb.on_level = [](std::span<const double>) {};
  cb.on_debug_capture = [&](double, double) {
    if (first) arrived = Steady::now();
  };
  cb.on_debug_odf = [&](double, double, bool) {
    if (!first) return;
    first = false;
    ms = std::chrono::duration<double, std::milli>(Steady::now() - arrived).count();
    done = true;
  };
  BPMEngine engine({.device_index = device, .buffer_size = buffer, .hop_size = buffer / 2}, cb);
  engine.start();
  const auto until = Steady::now() + std::chrono::seconds(5);
  while (!done && !failed && Steady::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  engine.stop();
  return done ? ms : -1.0;
}

int run_first_block(int starts, const std::string& name, int buffer) {
  int device = -1;
  {
    korvane::PortAudioSession session;
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info && info->maxInputChannels > 0 &&
          std::string(info->name).find(name) != std::string::npos) {
        device = i;
        break;
      }
    }
  }
  if (device < 0) {
    std::fprintf(stderr, "no input device named like '%s'\n", name.c_str());
    return 2;
  }
  std::vector<double> later;
  double cold = 0.0;
  for (int i = 0; i < starts; ++i) {
    const double ms = first_block_ms(device, buffer);
    if (ms < 0.0) return 1;
    if (i == 0) {
      cold = ms;
    } else {
      later.push_back(ms);
    }
  }
  std::printf(
      "first block after START, buffer %d: first %.3f ms; later min %.3f ms, median %.3f ms "
      "(%zu)\n",
      buffer, cold, later.empty() ? 0.0 : *std::min_element(later.begin(), later.end()),
      median(later), later.size());
  return 0;
}

bool parse(std::string_view text, double& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 300.0;
  double runs = 3;
  double min_realtime = 0.0;
  double first_block = 0.0;
  double buffer = 512;
  double only_rate = 0;
  std::string device_name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--device" && i + 1 < argc) {
      device_name = argv[++i];
      continue;
    }
    double* target = arg == "--seconds"        ? &seconds
                     : arg == "--runs"         ? &runs
                     : arg == "--min-realtime" ? &min_realtime
                     : arg == "--first-block"  ? &first_block
                     : arg == "--buffer"       ? &buffer
                     : arg == "--rate"         ? &only_rate
                                               : nullptr;
    if (!target || i + 1 >= argc || !parse(argv[i + 1], *target) || *target < 0) {
      std::fprintf(stderr,
                   "usage: korvane-bench-engine [--seconds S] [--runs R] "
                   "[--min-realtime X] [--rate HZ]\n"
                   "       korvane-bench-engine --first-block R --device NAME [--buffer N]\n");
      return 2;
    }
    ++i;
  }
  if (first_block > 0) {
    return run_first_block(static_cast<int>(first_block), device_name, static_cast<int>(buffer));
  }

  bool ok = true;
  std::printf("%-8s %-7s %-6s %-22s %-12s %-14s %-10s\n", "rate", "buffer", "hop",
              "audio s/CPU s min-med", "block us", "update us", "update %");
  for (const Setup& setup : SETUPS) {
    if (only_rate > 0 && setup.rate_hz != static_cast<int>(only_rate)) continue;
    Result best;
    std::vector<double> realtimes;
    for (int r = 0; r < std::max(1, static_cast<int>(runs)); ++r) {
      const Result res = run(setup, seconds);
      realtimes.push_back(res.realtime);
      if (res.realtime > best.realtime) best = res;
    }
    char range[48];
    std::snprintf(range, sizeof range, "%.0f-%.0f",
                  *std::min_element(realtimes.begin(), realtimes.end()), median(realtimes));
    const korvane::tempo::FrameTiming timing =
        korvane::tempo::frame_timing(setup.rate_hz, setup.buffer / 2);
    // Share of the CPU time spent in tempo updates.
    const double per_period =
        best.block_us * static_cast<double>(timing.update_every) + best.update_us;
    std::printf("%-8d %-7d %-6d %-22s %-12.2f %-14.1f %-10.1f\n", setup.rate_hz, setup.buffer,
                setup.buffer / 2, range, best.block_us, best.update_us,
                100.0 * best.update_us / per_period);
    if (best.realtime < min_realtime) ok = false;
  }
  return ok ? 0 : 1;
}
