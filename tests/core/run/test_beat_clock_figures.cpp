// How well the beat clocks follow synthetic music with known beats, through the built
// korvane-analyze --ticks (standard) and --ticks --precise: the tick offsets from the nearest true
// beat, the time to acquire the beat and to re-lock after a tempo change, octave jumps. The
// material is made here (tests/support/beat_material.h); scripts/measure-beat-clock prints the
// same figures on more of it. Every run prints both clocks' figures as a table in the log.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "support/beat_material.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::BeatMaterial;
using test::Voice;

constexpr double SETTLE = 15.0;     // offsets from this long after the music's start or a change
constexpr double WINDOW = 0.035;    // a tick this close to a true beat is on it
constexpr double TEMPO_TOL = 0.02;  // a sent tempo this close to the true one is right
constexpr int RUN = 4;              // ticks in a row that make a lock
constexpr double OCTAVE_TOL = 0.03;
constexpr double RELOCK_GOAL = 8.0;
constexpr double RELOCK_HALVED = 9.0;

// What a run sends: tick times and the sent tempi, each stamped with its simulated time.
struct Sends {
  std::vector<double> ticks;
  std::vector<std::pair<double, double>> bpms;  // (time, bpm), ascending
};

double offset(const std::vector<double>& beats, double t) {
  const auto i = std::lower_bound(beats.begin(), beats.end(), t);
  double best = 1e9;
  if (i != beats.end()) best = t - *i;
  if (i != beats.begin() && std::abs(t - *(i - 1)) < std::abs(best)) best = t - *(i - 1);
  return best;
}

// The tempo of the beat interval t lies in.
double true_bpm(const std::vector<double>& beats, double t) {
  auto i = std::upper_bound(beats.begin(), beats.end(), t) - beats.begin();
  i = std::clamp<std::ptrdiff_t>(i, 1, static_cast<std::ptrdiff_t>(beats.size()) - 1);
  return 60.0 / (beats[i] - beats[i - 1]);
}

std::optional<double> sent_at(const Sends& s, double t) {
  const auto i = std::upper_bound(s.bpms.begin(), s.bpms.end(), t,
                                  [](double v, const auto& p) { return v < p.first; });
  if (i == s.bpms.begin()) return std::nullopt;
  return (i - 1)->second;
}

// From `since` to the first of RUN ticks in a row on a true beat with the right tempo sent; a
// beat without a tick breaks the row.
std::optional<double> lock_after(const std::vector<double>& beats, const Sends& s, double since) {
  int run = 0;
  double first = 0.0, prev = 0.0;
  for (const double t : s.ticks) {
    if (t < since - WINDOW) continue;
    const auto bpm = sent_at(s, t);
    const bool ok = std::abs(offset(beats, t)) <= WINDOW && bpm &&
                    std::abs(*bpm / true_bpm(beats, t) - 1.0) <= TEMPO_TOL;
    if (run > 0 && t - prev > 1.5 * 60.0 / true_bpm(beats, t)) run = 0;
    prev = t;
    if (!ok) {
      run = 0;
      continue;
    }
    if (run++ == 0) first = t;
    if (run == RUN) return std::max(0.0, first - since);
  }
  return std::nullopt;
}

struct Figures {
  std::size_t ticks = 0;
  double median = NAN, median_abs = NAN, p95_abs = NAN;  // ms
  double period = NAN;                                   // ms, where the offsets are taken
  std::optional<double> acquire, relock, octave_at;      // s
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

Figures figures(const BeatMaterial& m, const Sends& s) {
  const auto& b = m.beats;
  const double since = (m.change >= 0 ? m.change : m.music_start) + SETTLE;
  const double last = b.back() + 0.5 * (b.back() - b[b.size() - 2]);
  std::vector<double> offs, abs_offs;
  for (const double t : s.ticks) {
    if (t < since || t > last) continue;
    offs.push_back(1000.0 * offset(b, t));
    abs_offs.push_back(std::abs(offs.back()));
  }
  Figures f;
  f.ticks = offs.size();
  f.median = percentile(offs, 0.5);
  f.median_abs = percentile(abs_offs, 0.5);
  f.p95_abs = percentile(abs_offs, 0.95);
  f.period = 60000.0 / true_bpm(b, since);
  f.acquire = lock_after(b, s, m.music_start);
  if (m.change >= 0) {
    f.relock = lock_after(b, s, m.change);
    for (const auto& [t, bpm] : s.bpms) {
      if (t < m.change + RELOCK_GOAL) continue;
      const double truth = true_bpm(b, t);
      if (std::abs(bpm / (2 * truth) - 1) <= OCTAVE_TOL ||
          std::abs(bpm / (0.5 * truth) - 1) <= OCTAVE_TOL) {
        f.octave_at = t - m.change;
        break;
      }
    }
  }
  return f;
}

// Ticks at `at(beat index)` (none where it gives nothing), tempo `bpm(t)` sent every 20 ms.
Sends made_sends(const std::vector<double>& beats,
                 const std::function<std::optional<double>(std::size_t)>& at,
                 const std::function<double(double)>& bpm) {
  Sends s;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (const auto t = at(i)) s.ticks.push_back(*t);
  }
  for (double t = 0.0; t < beats.back() + 1.0; t += 0.02) s.bpms.emplace_back(t, bpm(t));
  return s;
}

TEST(BeatClockFigures, KnownTicksGiveTheirFigures) {
  const BeatMaterial m{{}, test::steady_beats(0.137, 120.0, 40.0), 0.137, -1.0};
  const auto& b = m.beats;
  // The first beat at or after `t`, as a time from the music's start.
  const auto from_start = [&](double t) {
    return *std::lower_bound(b.begin(), b.end(), t) - m.music_start;
  };
  const auto on = [&](std::size_t i) -> std::optional<double> { return b[i]; };
  const auto at120 = [](double) { return 120.0; };
  const struct {
    const char* name;
    std::function<std::optional<double>(std::size_t)> at;
    std::function<double(double)> bpm;
    std::optional<double> acquire;  // s from the music's start to the first tick of the row
    double median, median_abs;      // ms
  } cases[] = {
      {"on every beat", on, at120, 0.0, 0.0, 0.0},
      {"5 ms late", [&](std::size_t i) -> std::optional<double> { return b[i] + 0.005; }, at120,
       0.005, 5.0, 5.0},
      {"40 ms early until 3 s",
       [&](std::size_t i) -> std::optional<double> { return b[i] - (b[i] < 3.0 ? 0.04 : 0.0); },
       at120, from_start(3.0), 0.0, 0.0},
      {"a beat missed at 6 s",
       [&](std::size_t i) -> std::optional<double> {
         if (std::abs(b[i] - 6.137) < 0.01) return std::nullopt;
         return b[i] - (b[i] < 5.0 ? 0.05 : 0.0);
       },
       at120, from_start(6.2), 0.0, 0.0},
      {"tempo 3 % off until 9 s", on, [](double t) { return t < 9.0 ? 123.6 : 120.0; },
       from_start(9.0), 0.0, 0.0},
      {"half tempo",
       [&](std::size_t i) -> std::optional<double> {
         if (i % 2) return std::nullopt;
         return b[i];
       },
       [](double) { return 60.0; }, std::nullopt, 0.0, 0.0},
      {"on the off-beats", [&](std::size_t i) -> std::optional<double> { return b[i] + 0.25; },
       at120, std::nullopt, -250.0, 250.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Figures f = figures(m, made_sends(b, c.at, c.bpm));
    ASSERT_EQ(f.acquire.has_value(), c.acquire.has_value());
    if (c.acquire) {
      EXPECT_NEAR(*f.acquire, *c.acquire, 1e-9);
    }
    // An off-beat tick is as near the beat before as the one after: either sign.
    EXPECT_NEAR(std::abs(f.median), std::abs(c.median), 1e-6);
    EXPECT_NEAR(f.median_abs, c.median_abs, 1e-6);
    EXPECT_NEAR(f.period, 500.0, 1e-9);
  }

  // A change from 140 to 70: ticks on the old grid until 3 s after it, then on the new one.
  const BeatMaterial ch = test::tempo_change(140.0, 70.0, 30.0, 30.0, 1);
  const std::vector<double> old_grid = test::steady_beats(0.137, 140.0, ch.change + 3.1);
  const auto follows = [&](double sent_after) {
    Sends s;
    for (const double t : old_grid) s.ticks.push_back(t);
    for (const double t : ch.beats) {
      if (t > old_grid.back() + 0.01) s.ticks.push_back(t);
    }
    for (double t = 0.0; t < ch.beats.back() + 1.0; t += 0.02) {
      s.bpms.emplace_back(t, t < ch.change + 3.1 ? 140.0 : sent_after);
    }
    return s;
  };
  const Figures right = figures(ch, follows(70.0));
  ASSERT_TRUE(right.relock.has_value());
  const double first_new =
      *std::upper_bound(ch.beats.begin(), ch.beats.end(), old_grid.back() + 0.01);
  EXPECT_NEAR(*right.relock, first_new - ch.change, 1e-9);
  EXPECT_FALSE(right.octave_at.has_value());
  // The tempo stays at the old 140, twice the new one: on the beats, but an octave off.
  const Figures stuck = figures(ch, follows(140.0));
  EXPECT_FALSE(stuck.relock.has_value());
  ASSERT_TRUE(stuck.octave_at.has_value());
  EXPECT_NEAR(*stuck.octave_at, RELOCK_GOAL, 0.021);
}

// ---- the clocks on the material, through the tool ----

fs::path tool_path() {
  fs::path tool = fs::path(test::env_or("KORVANE_BINARY_DIR", ".")) / "tools" / "korvane-analyze";
#ifdef _WIN32
  tool += ".exe";
#endif
  return tool.make_preferred();
}

// The precise clock's goal on a material.
enum class Goal {
  kSteady,   // median within 10 ms, p95 |offset| <= 12 ms, acquire <= 6 s
  kOnBeat,   // median |offset| < a quarter period, p95 <= 20 ms
  kRelock,   // re-lock <= 8 s after the change, no octave
  // The tempo halves: no octave and a re-lock, but after up to 9 s. The change watch leaves an
  // octave to the long window (a short window's half tempo is as often a misreading), whose
  // octave check holds the double tempo until the new one dominates 12 s of onsets.
  kRelockHalved,
  kAcquire,  // acquire <= 6 s
};

struct Material {
  const char* name;
  Goal goal;
  BeatMaterial m;
  fs::path wav;
};

const std::vector<Material>& materials() {
  static test::TempDir dir;
  static const std::vector<Material> all = [] {
    std::vector<Material> v = {
        {"kick 120", Goal::kSteady, test::steady(120.0, Voice::kKick, 40.0, 120), {}},
        {"click 120", Goal::kSteady, test::steady(120.0, Voice::kClick, 40.0, 1200), {}},
        {"groove 120", Goal::kOnBeat, test::steady(120.0, Voice::kGroove, 40.0, 1201), {}},
        {"change 120>128", Goal::kRelock, test::tempo_change(120.0, 128.0, 30.0, 25.0, 128), {}},
        {"change 140>70", Goal::kRelockHalved, test::tempo_change(140.0, 70.0, 30.0, 25.0, 70), {}},
        {"noise then band 120",
         Goal::kAcquire,
         test::noise_then_music(5.0, -66.0, 120.0, 30.0, 66),
         {}},
    };
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i].wav = dir / ("material" + std::to_string(i) + ".wav");
      SF_INFO info{};
      info.channels = 1;
      info.samplerate = test::MATERIAL_RATE;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* f = sf_open(v[i].wav.string().c_str(), SFM_WRITE, &info);
      EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
      if (!f) continue;
      const auto n = static_cast<sf_count_t>(v[i].m.samples.size());
      EXPECT_EQ(sf_writef_float(f, v[i].m.samples.data(), n), n);
      sf_close(f);
    }
    return v;
  }();
  return all;
}

struct ClockRun {
  std::string out;  // the tool's lines, whole
  Sends sends;
};

ClockRun run_clock(const fs::path& wav, bool precise) {
  test::TempDir dir;
  std::vector<std::string> argv = {tool_path().string(), "--ticks"};
  if (precise) argv.push_back("--precise");
  argv.push_back(wav.string());
  test::ProgramRun run = test::run_program(argv, {}, dir / "stderr.txt");
  EXPECT_EQ(run.status, 0) << test::read_file(dir / "stderr.txt");
  ClockRun r;
  r.out = std::move(run.out);
  std::size_t start = 0;
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto v = json::parse(std::string_view(r.out).substr(start, end - start));
    if (!v || !v->is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.out.substr(start, end - start);
      continue;
    }
    const json::Object& o = v->as_object();
    const std::string type = o.get_string("type", "");
    if (type == "tick") r.sends.ticks.push_back(o.get_double("t", NAN));
    if (type == "send_bpm")
      r.sends.bpms.emplace_back(o.get_double("t", NAN), o.get_double("bpm", NAN));
  }
  std::stable_sort(r.sends.bpms.begin(), r.sends.bpms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return r;
}

std::string seconds(const std::optional<double>& s) {
  if (!s) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *s);
  return buf;
}

void print_row(const Material& m, const char* clock, const Figures& f) {
  const bool change = m.m.change >= 0;
  const std::string octave = !change       ? "-"
                             : f.octave_at ? "at +" + seconds(f.octave_at) + " s"
                                           : "no";
  std::printf("| %-20s | %-8s | %3d | %+6.1f | %5.1f | %5.1f | %6s | %6s | %s |\n", m.name, clock,
              static_cast<int>(f.ticks), f.median, f.median_abs, f.p95_abs,
              seconds(f.acquire).c_str(), change ? seconds(f.relock).c_str() : "-", octave.c_str());
}

struct BothClocks {
  std::vector<Figures> standard, precise;
  bool same_lines = true;  // --precise gave the standard clock's lines byte for byte
};

const BothClocks& both_clocks() {
  static const BothClocks all = [] {
    BothClocks r;
    std::printf(
        "| material | clock | ticks | median ms | median abs | p95 abs | acquire s | "
        "re-lock s | octave |\n");
    for (const Material& m : materials()) {
      const ClockRun standard = run_clock(m.wav, false);
      const ClockRun precise = run_clock(m.wav, true);
      r.standard.push_back(figures(m.m, standard.sends));
      r.precise.push_back(figures(m.m, precise.sends));
      r.same_lines = r.same_lines && standard.out == precise.out;
      print_row(m, "standard", r.standard.back());
      print_row(m, "precise", r.precise.back());
    }
    std::fflush(stdout);
    return r;
  }();
  return all;
}

// The harness on the standard clock: whatever its offsets, it ticks near the beats of every
// material, and acquires them and re-locks after each change within the file.
TEST(BeatClockFigures, StandardClockTicksOnTheBeatsOfEveryMaterial) {
  const BothClocks& all = both_clocks();
  for (std::size_t i = 0; i < materials().size(); ++i) {
    const Figures& f = all.standard[i];
    SCOPED_TRACE(materials()[i].name);
    EXPECT_GT(f.ticks, 0u);
    EXPECT_LT(f.median_abs, f.period / 4);
    EXPECT_TRUE(f.acquire.has_value());
    if (materials()[i].m.change >= 0) {
      EXPECT_TRUE(f.relock.has_value());
    }
  }
}

TEST(BeatClockFigures, PreciseClockMeetsItsGoals) {
  const BothClocks& all = both_clocks();
  EXPECT_FALSE(all.same_lines) << "--precise gave the standard clock's lines";
  for (std::size_t i = 0; i < materials().size(); ++i) {
    const Material& m = materials()[i];
    const Figures& f = all.precise[i];
    SCOPED_TRACE(m.name);
    switch (m.goal) {
      case Goal::kSteady:
        EXPECT_LE(std::abs(f.median), 10.0);
        EXPECT_LE(f.p95_abs, 12.0);
        ASSERT_TRUE(f.acquire.has_value());
        EXPECT_LE(*f.acquire, 6.0);
        break;
      case Goal::kOnBeat:
        EXPECT_LT(f.median_abs, f.period / 4);
        EXPECT_LE(f.p95_abs, 20.0);
        break;
      case Goal::kRelock:
      case Goal::kRelockHalved:
        ASSERT_TRUE(f.relock.has_value());
        EXPECT_LE(*f.relock, m.goal == Goal::kRelock ? RELOCK_GOAL : RELOCK_HALVED);
        EXPECT_FALSE(f.octave_at.has_value()) << "an octave at +" << *f.octave_at << " s";
        break;
      case Goal::kAcquire:
        ASSERT_TRUE(f.acquire.has_value());
        EXPECT_LE(*f.acquire, 6.0);
        break;
    }
  }
}

}  // namespace
}  // namespace korvane
