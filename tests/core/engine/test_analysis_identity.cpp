// The analysis gives the same numbers, to the last bit, as the committed reference: generated
// signals (clicks; kicks with a bass line and noise; 44.1 and 48 kHz; buffers 128 and 512; one
// with NaN, infinite, huge and negative-zero samples, one in stereo) go through the built
// korvane-analyze with --odf and --ticks, and its output must equal the files in
// tests/data/analysis-identity/ byte for byte. A speed-up that changes one rounding anywhere
// fails here.
//
// The signals use only integer arithmetic and IEEE +, -, *, / (no libm), so they are the same on
// every machine. When a change to the analysis is meant to change its output, rewrite the
// references on purpose (see tests/data/analysis-identity/README.md):
//
//   KORVANE_UPDATE_EXPECTED=1 ctest --test-dir build -R AnalysisIdentity
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/sndfile_flac.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// sin and cos of a small angle by their series: libm-free, so bit-identical everywhere.
void sin_cos(double x, double& s, double& c) {
  s = 0.0;
  c = 0.0;
  double term = 1.0;  // x^k / k!
  for (int k = 0; k < 24; ++k) {
    if (k % 4 == 0) c += term;
    if (k % 4 == 1) s += term;
    if (k % 4 == 2) c -= term;
    if (k % 4 == 3) s -= term;
    term = term * x / (k + 1);
  }
}

constexpr double PI = 3.141592653589793;

// A sine by a rotating phasor.
struct Osc {
  double re = 1.0, im = 0.0, c = 1.0, s = 0.0;
  Osc(double hz, int rate) { sin_cos(2.0 * PI * hz / rate, s, c); }
  double next() {
    const double out = im;
    const double r = re * c - im * s;
    im = re * s + im * c;
    re = r;
    return out;
  }
  void restart() {
    re = 1.0;
    im = 0.0;
  }
};

struct Noise {
  std::uint32_t state;
  double next() {  // -1 ... 1
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
  }
};

enum class Kind { kClicks, kKicksBass };

struct Case {
  const char* name;
  Kind kind;
  int rate;
  int channels;
  int buffer;
  double bpm;
  bool faults;        // NaN, infinite, huge and -0 samples in the middle
  bool flac = false;  // a 16-bit FLAC file (the decoder's path) instead of float WAV
};

constexpr double SECONDS = 18.0;

std::vector<float> make_signal(const Case& c) {
  const auto frames = static_cast<std::size_t>(SECONDS * c.rate);
  const auto period = static_cast<std::size_t>(60.0 / c.bpm * c.rate);
  std::vector<float> x(frames * static_cast<std::size_t>(c.channels));
  Noise noise{static_cast<std::uint32_t>(c.rate + c.buffer)};
  Osc kick(58.0, c.rate), bass_lo(55.0, c.rate), bass_hi(82.5, c.rate);
  const double decay_click = 1.0 - 1.0 / (0.003 * c.rate);
  const double decay_kick = 1.0 - 1.0 / (0.12 * c.rate);
  double env = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t since = i % period;
    if (since == 0) {
      env = c.kind == Kind::kClicks ? 0.7 : 0.8;
      kick.restart();
    }
    double v;
    if (c.kind == Kind::kClicks) {
      v = since < static_cast<std::size_t>(c.rate / 100) ? env * noise.next() : 0.0;
      env *= decay_click;
    } else {
      // The bass changes note every bar of four beats.
      const bool high = (i / (4 * period)) % 2 == 1;
      const double bass = 0.25 * (high ? bass_hi.next() : bass_lo.next());
      (high ? bass_lo : bass_hi).next();
      v = env * kick.next() + bass + 0.05 * noise.next();
      env *= decay_kick;
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      x[i * c.channels + ch] = static_cast<float>(ch == 0 ? v : 0.5 * v + 0.02 * noise.next());
    }
  }
  if (c.faults) {
    const std::size_t at = frames / 2 * c.channels;
    x[at] = std::numeric_limits<float>::quiet_NaN();
    x[at + 100] = std::numeric_limits<float>::infinity();
    x[at + 2000] = -std::numeric_limits<float>::infinity();
    x[at + 5000] = 3.0e38f;
    x[at + 5001] = -3.0e38f;
    for (std::size_t k = at + 8000; k < at + 8000 + 3000; ++k) x[k] = -0.0f;
  }
  return x;
}

void write_wav(const fs::path& path, const std::vector<float>& x, int channels, int rate,
               bool flac = false) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = flac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // The kicks peak just above full scale; FLAC takes them only clipped.
  if (flac) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto n = static_cast<sf_count_t>(x.size() / channels);
  EXPECT_EQ(sf_writef_float(f, x.data(), n), n);
  sf_close(f);
}

// The tool's standard output; its standard error goes to `err`. `cache`: the user's cache folder
// the tool gets (XDG_CACHE_HOME, on Windows LOCALAPPDATA), or the test run's own when empty.
std::string run_tool(const std::vector<std::string>& args, int& status, const fs::path& err,
                     const fs::path& cache = {}) {
  fs::path tool = fs::path(test::env_or("KORVANE_BINARY_DIR", ".")) / "tools" / "korvane-analyze";
#ifdef _WIN32
  tool += ".exe";
#endif
  std::vector<std::string> argv = {tool.make_preferred().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (!cache.empty()) env.push_back(std::string(test::CACHE_HOME_VAR) + "=" + cache.string());
  test::ProgramRun run = test::run_program(argv, env, err);
  status = run.status;
  return std::move(run.out);
}

// The first differing line, for a readable failure.
std::string first_difference(const std::string& want, const std::string& got) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    if (want[i] != got[i]) {
      const auto end_of = [&](const std::string& s) {
        return s.substr(start, s.find('\n', start) - start);
      };
      return "line " + std::to_string(line) + ":\n  want " + end_of(want) + "\n  got  " +
             end_of(got);
    }
    if (want[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "lengths " + std::to_string(want.size()) + " and " + std::to_string(got.size());
}

TEST(AnalysisIdentity, OutputMatchesTheReferenceBitForBit) {
  const Case cases[] = {
      {"clicks-44100-mono-b512", Kind::kClicks, 44100, 1, 512, 128.0, false},
      {"clicks-48000-mono-b128-faults", Kind::kClicks, 48000, 1, 128, 96.0, true},
      {"kicks-bass-44100-stereo-b128", Kind::kKicksBass, 44100, 2, 128, 140.0, false},
      {"kicks-bass-48000-mono-b512-faults", Kind::kKicksBass, 48000, 1, 512, 120.0, true},
      {"kicks-bass-44100-stereo-b512-flac16", Kind::kKicksBass, 44100, 2, 512, 126.0, false, true},
  };
  const fs::path data =
      fs::path(test::env_or("KORVANE_SOURCE_DIR", ".")) / "tests" / "data" / "analysis-identity";
  const bool update = test::env_or("KORVANE_UPDATE_EXPECTED", "") == "1";
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flac && !test::sndfile_writes_flac()) {
      std::printf("%s left out: %s\n", c.name, test::NO_FLAC_IN_SNDFILE);
      continue;
    }
    const fs::path wav = dir / (std::string(c.name) + (c.flac ? ".flac" : ".wav"));
    write_wav(wav, make_signal(c), c.channels, c.rate, c.flac);
    int status = -1;
    const std::string out =
        run_tool({"--odf", "--ticks", "--buffer", std::to_string(c.buffer), wav.string()}, status,
                 dir / "stderr.txt");
    ASSERT_EQ(status, 0) << test::read_file(dir / "stderr.txt");
    ASSERT_NE(out.find("\"type\": \"tick\""), std::string::npos) << "the case never ticks";
    ASSERT_NE(out.find("\"type\": \"beat_phase\""), std::string::npos);
    const fs::path expected = data / (std::string(c.name) + ".jsonl");
    if (update) {
      fs::create_directories(data);
      test::write_file(expected, out);
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected << " is missing";
    const std::string want = test::read_file(expected);
    EXPECT_TRUE(want == out) << first_difference(want, out);
  }
}

// The FFT plans come from the cache of FFTW's wisdom once a run has left it there; the plans,
// and so every value, are the same as without it, and a damaged cache is ignored.
TEST(AnalysisIdentity, OutputIsTheSameWithoutWithAndWithADamagedPlanCache) {
  const Case c{"kicks-bass-44100-stereo-b128", Kind::kKicksBass, 44100, 2, 128, 140.0, false};
  const fs::path data =
      fs::path(test::env_or("KORVANE_SOURCE_DIR", ".")) / "tests" / "data" / "analysis-identity";
  const std::string want = test::read_file(data / (std::string(c.name) + ".jsonl"));
  ASSERT_FALSE(want.empty());
  test::TempDir dir;
  const fs::path wav = dir / "in.wav";
  write_wav(wav, make_signal(c), c.channels, c.rate);
  const std::vector<std::string> args = {"--odf", "--ticks", "--buffer", "128", wav.string()};
  const fs::path cache = dir / "cache";
  const fs::path wisdom = test::wisdom_dir_in(cache) / "fftw-wisdom-double";
  const struct {
    const char* what;
    std::function<void()> prepare;
  } steps[] = {
      {"no cache", [] {}},
      {"the cache the first run left", [&] { ASSERT_TRUE(fs::exists(wisdom)); }},
      {"a damaged cache",
       [&] {
         std::string text = test::read_file(wisdom);
         ASSERT_GT(text.size(), 200u);
         for (std::size_t i = text.size() / 2; i < text.size() / 2 + 20; ++i) text[i] = '7';
         test::write_file(wisdom, text);
       }},
      {"a cut-off cache",
       [&] { test::write_file(wisdom, test::read_file(wisdom).substr(0, 150)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.prepare();
    int status = -1;
    const std::string out = run_tool(args, status, dir / "stderr.txt", cache);
    ASSERT_EQ(status, 0) << test::read_file(dir / "stderr.txt");
    EXPECT_TRUE(want == out) << first_difference(want, out);
  }
}

}  // namespace
}  // namespace korvane
