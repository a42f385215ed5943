// korvane-analyze end to end: audio files written by the test (libsndfile, in a private folder) go
// through the built binary ($KORVANE_BINARY_DIR/tools/korvane-analyze), whose JSON lines are read
// back: tempo convergence and beat placement on synthetic beats, the output's timing and
// downmix, options, and the failure exits.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "support/sndfile_flac.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

fs::path tool_path() {
  fs::path tool = fs::path(test::env_or("KORVANE_BINARY_DIR", ".")) / "tools" / "korvane-analyze";
#ifdef _WIN32
  tool += ".exe";
#endif
  return tool.make_preferred();
}

void write_audio(const fs::path& path, const std::vector<float>& interleaved, int channels,
                 int rate, int format) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(interleaved.size() / channels);
  EXPECT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
  sf_close(f);
}

struct ToolRun {
  int status = -1;
  std::string out, err;
  std::vector<json::Object> lines;
};

ToolRun run_tool(const test::TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {tool_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path err = dir / "stderr.txt";
  test::ProgramRun run = test::run_program(argv, env, err);
  ToolRun r;
  r.status = run.status;
  r.out = std::move(run.out);
  r.err = test::read_file(err);
  std::size_t start = 0;
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto v = json::parse(std::string_view(r.out).substr(start, end - start));
    if (v && v->is_object())
      r.lines.push_back(v->as_object());
    else
      ADD_FAILURE() << "not a JSON object: " << r.out.substr(start, end - start);
  }
  return r;
}

std::vector<double> values(const ToolRun& r, std::string_view type, std::string_view key,
                           double from_t = 0.0) {
  std::vector<double> v;
  for (const auto& o : r.lines) {
    if (o.get_string("type", "") == type && o.get_double("t", -1) >= from_t) {
      v.push_back(o.get_double(key, std::nan("")));
    }
  }
  return v;
}

enum class Hit { kClick, kKick };

// A beat pattern: a hit on every beat from t = 0, optionally over steady noise. Returns the
// mono signal.
std::vector<float> beat_pattern(double bpm, Hit hit, double noise_rms, int rate, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  std::uint32_t rng = 2024;
  const auto uniform = [&] {
    rng = rng * 1664525u + 1013904223u;
    return static_cast<double>(rng >> 8) / (1 << 23) - 1.0;  // -1 ... 1, variance 1/3
  };
  const double period = 60.0 / bpm;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double since = std::fmod(t, period);
    double v = noise_rms * std::sqrt(3.0) * uniform();
    if (hit == Hit::kClick) {
      if (since < 0.01) v += 0.7 * uniform() * std::exp(-since / 0.003);
    } else {
      // A kick: a falling 120 -> 50 Hz sine with a short decay.
      const double f = 50.0 + 70.0 * std::exp(-since / 0.02);
      v += 0.8 * std::exp(-since / 0.12) * std::sin(2 * std::numbers::pi * f * since);
    }
    x[i] = static_cast<float>(v);
  }
  return x;
}

TEST(AnalyzeTool, SyntheticBeatsConvergeAndPredictedBeatsLandOnThem) {
  const struct {
    double bpm;
    Hit hit;
    double noise_rms;
    std::string preset;
  } cases[] = {
      {70.0, Hit::kKick, 0.0, "Auto"},          {95.0, Hit::kClick, 0.05, "Auto"},
      {120.0, Hit::kKick, 0.05, "Auto"},        {128.0, Hit::kClick, 0.0, "Auto"},
      {150.0, Hit::kKick, 0.0, "Auto"},         {174.0, Hit::kClick, 0.05, "Techno / D&B"},
      {180.0, Hit::kKick, 0.0, "Techno / D&B"},
  };
  constexpr int RATE = 44100;
  constexpr double SECONDS = 30.0;
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpm) + " BPM, " + c.preset);
    const fs::path wav = dir / "beat.wav";
    write_audio(wav, beat_pattern(c.bpm, c.hit, c.noise_rms, RATE, SECONDS), 1, RATE,
                SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ToolRun r = run_tool(dir, {"--preset", c.preset, wav.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "a run that succeeds says nothing on standard error";
    const std::vector<double> bpms = values(r, "bpm", "bpm", 20.0);
    ASSERT_FALSE(bpms.empty());
    for (const double b : bpms) EXPECT_NEAR(b, c.bpm, 0.01 * c.bpm);
    EXPECT_NEAR(bpms.back(), c.bpm, 0.5);

    // Each prediction is a time within one period of its report, on the beat grid of the file.
    // The phase is that of the whole 12 s window, carried forward to now with the estimated
    // period, so a tempo error of 0.1 % moves the prediction by several milliseconds; 40 ms is
    // still well inside a sixteenth note at 180 BPM.
    const double period = 60.0 / c.bpm;
    std::size_t checked = 0;
    for (const auto& o : r.lines) {
      const double t = o.get_double("t", 0.0);
      if (o.get_string("type", "") != "beat_phase" || t < 20.0) continue;
      const double beat = o.get_double("beat", 0.0);
      EXPECT_GE(beat, t - 0.02);
      EXPECT_LT(beat, t - 0.02 + period + 1e-9);
      const double off_grid = std::remainder(beat, period);
      EXPECT_LT(std::abs(off_grid), 0.04) << "beat at " << beat << " reported at " << t;
      ++checked;
    }
    EXPECT_GT(checked, 20u);
  }
}

TEST(AnalyzeTool, TicksLandOnTheBeatsAndTheSendRuleResendsOnlyChangesAndKeepalives) {
  constexpr int RATE = 44100;
  test::TempDir dir;
  for (const double bpm : {96.0, 128.0}) {
    SCOPED_TRACE(std::to_string(bpm) + " BPM");
    const fs::path wav = dir / "beat.wav";
    write_audio(wav, beat_pattern(bpm, Hit::kKick, 0.02, RATE, 45.0), 1, RATE,
                SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ToolRun r = run_tool(dir, {"--ticks", wav.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const double period = 60.0 / bpm;

    std::vector<double> tick_t;
    std::vector<int> tick_beat;
    std::vector<std::pair<double, double>> sends;
    double last_t = 0.0;
    for (const auto& o : r.lines) {
      const double t = o.get_double("t", -1.0);
      EXPECT_GE(t, last_t) << "lines out of time order";
      last_t = t;
      if (o.get_string("type", "") == "tick") {
        tick_t.push_back(t);
        tick_beat.push_back(static_cast<int>(o.get_double("beat", -1.0)));
      } else if (o.get_string("type", "") == "send_bpm") {
        sends.emplace_back(t, o.get_double("bpm", 0.0));
      }
    }
    ASSERT_GT(tick_t.size(), 40u);
    // The bar counts 0, 1, 2, 3 from the first tick.
    for (std::size_t i = 0; i < tick_beat.size(); ++i) {
      EXPECT_EQ(tick_beat[i], static_cast<int>(i % 4));
    }
    // Once locked on, every tick lands near a beat of the file and comes one period after the
    // previous one. The period is whole milliseconds (468 for 128 BPM), so the ticks drift until
    // the phase correction's 30 ms dead band is crossed; hence the tolerance.
    std::size_t checked = 0;
    for (std::size_t i = 1; i < tick_t.size(); ++i) {
      if (tick_t[i] < 25.0) continue;
      EXPECT_LT(std::abs(std::remainder(tick_t[i], period)), 0.045) << "tick at " << tick_t[i];
      EXPECT_NEAR(tick_t[i] - tick_t[i - 1], period, 0.035);
      ++checked;
    }
    EXPECT_GT(checked, 20u);
    // The first value is sent at once; later ones only when they change by 0.05 or after 10 s.
    ASSERT_FALSE(sends.empty());
    EXPECT_NEAR(sends.back().second, bpm, 0.5);
    for (std::size_t i = 1; i < sends.size(); ++i) {
      const bool changed = std::abs(sends[i].second - sends[i - 1].second) >= 0.05 - 1e-9;
      const bool keepalive = sends[i].first - sends[i - 1].first >= 10.0 - 1e-9;
      EXPECT_TRUE(changed || keepalive) << "resend at " << sends[i].first;
    }
  }
}

TEST(AnalyzeTool, OdfLinesFollowTheBlocksAndChannelsAreAveraged) {
  constexpr int RATE = 48000;
  constexpr int BUFFER = 1024;  // blocks of 512 frames
  test::TempDir dir;
  const std::vector<float> mono = beat_pattern(120.0, Hit::kClick, 0.0, RATE, 14.0);
  const std::size_t frames = mono.size() - 100;  // a final partial block
  std::vector<float> same(2 * frames), opposite(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    same[2 * i] = same[2 * i + 1] = mono[i];
    opposite[2 * i] = mono[i];
    opposite[2 * i + 1] = -mono[i];
  }
  const fs::path wav = dir / "same.wav";
  const fs::path flac = dir / "same.flac";
  const fs::path cancel = dir / "opposite.wav";
  write_audio(wav, same, 2, RATE, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const bool flac_written = test::sndfile_writes_flac();
  if (flac_written) write_audio(flac, same, 2, RATE, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  write_audio(cancel, opposite, 2, RATE, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  const ToolRun r = run_tool(dir, {"--buffer", std::to_string(BUFFER), "--odf", wav.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t blocks = frames / (BUFFER / 2);
  std::vector<double> odf_t;
  for (const auto& o : r.lines) {
    if (o.get_string("type", "") == "odf") odf_t.push_back(o.get_double("t", -1));
  }
  ASSERT_EQ(odf_t.size(), blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    ASSERT_EQ(odf_t[k], static_cast<double>((k + 1) * (BUFFER / 2)) / RATE) << "block " << k;
  }
  // Each onset line follows the odf line of its block, which says so.
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    if (r.lines[i].get_string("type", "") != "onset") continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(r.lines[i - 1].get_string("type", ""), "odf");
    EXPECT_TRUE(r.lines[i - 1].get_bool("onset", false));
    EXPECT_EQ(r.lines[i - 1].get_double("t", -1), r.lines[i].get_double("t", -2));
  }
  EXPECT_FALSE(values(r, "onset", "t").empty());
  EXPECT_FALSE(values(r, "bpm", "bpm").empty());
  const std::vector<double> peaks = values(r, "curve", "peak_bpm");
  ASSERT_FALSE(peaks.empty());
  EXPECT_NEAR(peaks.back(), 120.0, 2.0);
  for (const double c : values(r, "acf", "conf")) {
    EXPECT_GE(c, 0.0);
    EXPECT_LE(c, 1.0);
  }

  // FLAC holds the same samples, so the output is the same.
  if (flac_written) {
    const ToolRun f = run_tool(dir, {"--buffer", std::to_string(BUFFER), "--odf", flac.string()});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, r.out);
  } else {
    std::printf("FLAC left out: %s\n", test::NO_FLAC_IN_SNDFILE);
  }

  // Opposite channels cancel in the mean: silence, no tempo.
  const ToolRun s = run_tool(dir, {"--buffer", std::to_string(BUFFER), "--odf", cancel.string()});
  ASSERT_EQ(s.status, 0) << s.err;
  for (const double flux : values(s, "odf", "flux")) ASSERT_EQ(flux, 0.0);
  EXPECT_TRUE(values(s, "bpm", "bpm").empty());
  EXPECT_TRUE(values(s, "onset", "t").empty());
}

TEST(AnalyzeTool, ValueOptionsOverrideThePreset) {
  constexpr int RATE = 44100;
  test::TempDir dir;
  const fs::path wav = dir / "beat.wav";
  write_audio(wav, beat_pattern(100.0, Hit::kKick, 0.0, RATE, 16.0), 1, RATE,
              SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The Techno preset's range (130 ... 185) with its top lowered to 150: 100 BPM is out of range,
  // so every value stays within 130 ... 150.
  const ToolRun r = run_tool(dir, {"--preset", "Techno / D&B", "--max-bpm=150", wav.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> peaks = values(r, "curve", "peak_bpm");
  ASSERT_FALSE(peaks.empty());
  for (const double p : peaks) {
    EXPECT_GE(p, 130.0);
    EXPECT_LE(p, 150.0);
  }
  for (const auto& o : r.lines) {
    if (o.get_string("type", "") == "curve") {
      EXPECT_EQ(o.get_double("n", 0), 79 - 68 + 1);  // lags 68 ... 79
    }
  }
}

TEST(AnalyzeTool, BadInputExitsWithStatusTwoAndOneLine) {
  test::TempDir dir;
  const fs::path wav = dir / "ok.wav";
  write_audio(wav, std::vector<float>(44100, 0.0f), 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const fs::path junk = dir / "junk.wav";
  test::write_file(junk, "this is not audio\n");
  const std::vector<std::vector<std::string>> cases = {
      {(dir / "missing.wav").string()},    {junk.string()},
      {"--frobnicate", wav.string()},      {"--preset", "Polka", wav.string()},
      {"--min-bpm", "fast", wav.string()}, {"--prior-bpm", "120x", wav.string()},
      {"--max-bpm", "nan", wav.string()},  {"--buffer", "1", wav.string()},
      {"--buffer", "512.5", wav.string()}, {"--smoothing", "", wav.string()},
      {wav.string(), "--div2-gate"},       {},
      {wav.string(), wav.string()},        {"--precise=yes", wav.string()},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    const ToolRun r = run_tool(dir, args);
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    ASSERT_FALSE(r.err.empty()) << joined;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined << ": " << r.err;
  }
  const ToolRun ok = run_tool(dir, {"--smoothing", "12", "--mul2-gate", "-3.5e2", wav.string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.empty()) << "one second of silence reports nothing";
  const test::ProgramRun help =
      test::run_program({tool_path().string(), "--help"}, {}, dir / "stderr.txt");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("[--ticks] [--precise]"), std::string::npos) << help.out;
}

// A run that plans only what the cache holds leaves the files alone, although FFTW lists the
// wisdom it read back in another order.
TEST(AnalyzeTool, ASecondRunLeavesTheWisdomFilesAlone) {
  test::TempDir dir;
  const fs::path wav = dir / "beat.wav";
  write_audio(wav, beat_pattern(120.0, Hit::kKick, 0.0, 44100, 3.0), 1, 44100,
              SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const fs::path cache = dir / "cache";
  const fs::path wisdom = test::wisdom_dir_in(cache);
  const auto run = [&] {
    const ToolRun r =
        run_tool(dir, {wav.string()}, {std::string(test::CACHE_HOME_VAR) + "=" + cache.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  run();
  const std::string names[] = {"fftw-wisdom-float", "fftw-wisdom-double"};
  const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::file_time_type stamped[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fs::exists(wisdom / names[i])) << names[i];
    fs::last_write_time(wisdom / names[i], old);
    // As the file system keeps it: the C library of Windows sets whole seconds only.
    stamped[i] = fs::last_write_time(wisdom / names[i]);
    ASSERT_LT(stamped[i], old + std::chrono::seconds(2)) << names[i];
  }
  run();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fs::last_write_time(wisdom / names[i]), stamped[i]) << names[i];
  }
}

}  // namespace
}  // namespace korvane
