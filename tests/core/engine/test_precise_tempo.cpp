// The precise beat clock's analysis: the window's autocorrelation, the tempo refinement over the
// harmonics and the phase from four harmonics on hand-made onset functions; the agreement tests;
// then the analysis in precise mode fed synthetic kicks block by block: how soon it reports, how
// close its tempo and beats come, how it follows a change of tempo and keeps its tempo when the
// music only halves its kicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/precise_tempo.h"
#include "core/analysis/real_fft.h"
#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"

namespace korvane {
namespace {

using namespace tempo;

constexpr double PI = std::numbers::pi;
constexpr double FR = 44100.0 / 256.0;

std::vector<double> hann(std::size_t m) {
  std::vector<double> h(m);
  hann_window(h);
  return h;
}

// The analysis's window as it prepares it: mean removed, Hann-windowed, the windowed mean removed.
std::vector<double> windowed(const std::vector<double>& odf) {
  const std::vector<double> h = hann(odf.size());
  std::vector<double> y(odf.size());
  double mean = 0.0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    y[t] = odf[t] * h[t];
    mean += y[t] / static_cast<double>(y.size());
  }
  for (double& v : y) v -= mean;
  return y;
}

// The autocorrelation by its definition, normalised by the zero lag.
std::vector<double> direct_acf(const std::vector<double>& y) {
  std::vector<double> r(y.size());
  for (std::size_t L = 0; L < y.size(); ++L) {
    for (std::size_t t = 0; t + L < y.size(); ++t) r[L] += y[t] * y[t + L];
  }
  const double zero = r[0];
  for (double& v : r) v /= zero;
  return r;
}

// An onset function with a one-frame pulse, split between the two frames around each beat, at
// `period` frames, `phase` frames after the first frame.
std::vector<double> pulse_train(std::size_t m, double period, double phase, double height = 1.0) {
  std::vector<double> odf(m, 0.0);
  for (double at = phase; at < static_cast<double>(m) - 1; at += period) {
    const auto i = static_cast<std::size_t>(at);
    const double frac = at - static_cast<double>(i);
    odf[i] += height * (1.0 - frac);
    odf[i + 1] += height * frac;
  }
  return odf;
}

TEST(PreciseWindowAcf, MatchesTheDirectSumForAnyLength) {
  for (const std::size_t m : {1u, 3u, 7u, 689u, 1033u, 2067u}) {
    const std::size_t len = smooth_fft_length(2 * m);
    RealFft<double> forward(len, FftDirections::kForward);
    RealFft<double> inverse(len, FftDirections::kInverse);
    std::vector<double> w(m);
    window_acf(hann(m), forward, inverse, w);
    const std::vector<double> ref = direct_acf(hann(m));
    for (std::size_t L = 0; L < m; ++L) ASSERT_NEAR(w[L], ref[L], 1e-12) << m << " lag " << L;
  }
}

// An impulse train at a period between frames: the harmonics, with the window's taper undone,
// put the tempo within 0.05 BPM, where the parabola through the scores alone is further off.
TEST(PreciseRefinement, FractionalPeriodsComeOutWithinFiveHundredthsOfABpm) {
  const std::size_t m = 2067;  // 12 s at 44 100 Hz, blocks of 256
  const std::size_t len = smooth_fft_length(2 * m);
  RealFft<double> forward(len, FftDirections::kForward);
  RealFft<double> inverse(len, FftDirections::kInverse);
  std::vector<double> w(m);
  window_acf(hann(m), forward, inverse, w);
  for (const double bpm : {97.3, 120.0, 123.7, 140.45, 171.1}) {
    const double period = 60.0 * FR / bpm;
    const std::vector<double> acf = direct_acf(windowed(pulse_train(m, period, 3.3)));
    const LagRange range = lag_range(FR, m, 60.0, 200.0);
    std::vector<double> scores(range.size());
    score_candidates(acf, range, FR * 60.0 / 120.0, scores);
    // The standard path's fractional lag at the right octave.
    const double lag_f =
        refine_lag(scores, static_cast<std::size_t>(std::lround(period) - range.lo), range.lo);
    const double standard = 60.0 * FR / lag_f;
    const double precise = 60.0 * FR / refine_period(acf, w, lag_f);
    EXPECT_NEAR(precise, bpm, 0.05) << bpm;
    EXPECT_GT(std::abs(standard - bpm), std::abs(precise - bpm)) << bpm;
  }
  // The finest results are the rule: the worst of the standard ones is well off.
  const double period = 60.0 * FR / 123.7;
  const std::vector<double> acf = direct_acf(windowed(pulse_train(m, period, 0.0)));
  const double lag_f = 60.0 * FR / 123.7 + 0.4;
  EXPECT_NEAR(60.0 * FR / refine_period(acf, w, lag_f), 123.7, 0.05) << "a start 0.4 frames off";
}

TEST(PreciseRefinement, WithoutAUsablePeakThePeriodStays) {
  const std::size_t m = 1000;
  const std::vector<double> w = direct_acf(hann(m));
  const struct {
    const char* what;
    std::vector<double> acf;
  } cases[] = {
      {"flat", std::vector<double>(m, 0.0)},
      {"negative", std::vector<double>(m, -0.5)},
      // A falling slope has its maximum at every search range's low edge.
      {"falling",
       [&] {
         std::vector<double> v(m);
         for (std::size_t i = 0; i < m; ++i) v[i] = 1.0 - static_cast<double>(i) / m;
         return v;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(refine_period(c.acf, w, 86.4), 86.4) << c.what;
  // One harmonic only (beyond 0.6 of the window none is tried), under a flat window: its peak's
  // parabola. In a window of 500 even the first lies too far out.
  std::vector<double> acf(m, 0.0);
  acf[299] = 0.5;
  acf[300] = 1.0;
  acf[301] = 0.5;
  const std::vector<double> flat(m, 1.0);
  EXPECT_NEAR(refine_period(std::span<const double>(acf).first(600), flat, 300.2), 300.0, 1e-12);
  EXPECT_EQ(refine_period(std::span<const double>(acf).first(500), flat, 300.2), 300.2);
}

// Main beats with off-beats and syncopated extras between them: the phase lands on the main beat.
TEST(PrecisePhase, LandsOnTheMainBeatAmongOffBeatsAndSyncopation) {
  const std::size_t w = 1033;  // 6 s at 44 100 Hz, blocks of 256
  const struct {
    double bpm, beat_from_end;     // frames before the newest value a main beat lies
    double off_beat, syncopation;  // heights of the half-beat and the 3/4-beat hits
    double tolerance;              // frames: a hit a quarter beat away leans on the four harmonics
  } cases[] = {
      {120.0, 0.0, 0.0, 0.0, 0.2}, {120.0, 17.3, 0.7, 0.0, 0.2}, {97.3, 40.2, 0.6, 0.5, 0.6},
      {140.0, 5.5, 0.8, 0.6, 0.6}, {123.4, 60.0, 0.9, 0.7, 0.6}, {97.3, 101.0, 0.0, 0.8, 0.6},
  };
  for (const auto& c : cases) {
    const double period = 60.0 * FR / c.bpm;
    // Anchored at the newest value: a main beat `beat_from_end` frames before it.
    double first = static_cast<double>(w - 1) - c.beat_from_end;
    while (first >= period) first -= period;
    std::vector<double> odf = pulse_train(w, period, first);
    const std::vector<double> off = pulse_train(w, period, first + period / 2, c.off_beat);
    const std::vector<double> sync = pulse_train(w, period, first + 0.75 * period, c.syncopation);
    for (std::size_t j = 0; j < w; ++j) odf[j] += off[j] + sync[j];
    std::vector<double> s = odf;
    double mean = 0.0;
    for (const double v : s) mean += v / static_cast<double>(w);
    const std::vector<double> h = hann(w);
    for (std::size_t j = 0; j < w; ++j) s[j] = (s[j] - mean) * h[j];

    const auto offset = beat_offset(s, FR, c.bpm);
    ASSERT_TRUE(offset);
    const double T = 60.0 / c.bpm;
    // The next main beat after the newest value.
    const double expected = std::fmod(T - c.beat_from_end / FR + 10 * T, T);
    EXPECT_NEAR(std::remainder(*offset - expected, T), 0.0, c.tolerance / FR)
        << c.bpm << " BPM, beat " << c.beat_from_end << " frames back";
    EXPECT_GE(*offset, 0.0);
    EXPECT_LT(*offset, T);
  }
  EXPECT_FALSE(beat_offset(std::vector<double>(10, 1.0), FR, 0.0));
  EXPECT_FALSE(beat_offset({}, FR, 120.0));
}

TEST(PrecisePhase, TheBeatIsMendedAndMovedIntoThePeriodFrom20MsBack) {
  const struct {
    double offset, lag, expected_from_now;
  } cases[] = {
      {0.1, 0.0, 0.1},     {0.1, 0.05, 0.05},  {0.01, 0.023, -0.013},
      {0.0, 0.025, 0.475}, {0.49, 0.0, -0.01}, {0.2, 0.22, -0.02},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(beat_after(1000.0, c.offset, 0.5, c.lag) - 1000.0, c.expected_from_now, 1e-9)
        << c.offset << " " << c.lag;
  }
}

TEST(PreciseAgreement, RunsAndRelatedTempos) {
  const struct {
    std::vector<double> v;
    bool agree;
  } runs[] = {
      {{120.0, 121.0, 122.3}, true},        {{120.0, 122.5, 121.0}, false}, {{95.0}, true},
      {{100.0, 100.0, 100.0, 101.9}, true}, {{100.0, 0.0, 100.0}, false},   {{}, false},
  };
  for (const auto& r : runs) EXPECT_EQ(agree(r.v), r.agree) << r.v.size();
  EXPECT_EQ(median3({3.0, 1.0, 2.0}), 2.0);
  const struct {
    double ratio;
    bool related;
  } ratios[] = {
      {2.0, true},           {0.5, true},  {1.5, true},       {2.0 / 3.0, true}, {4.0 / 3.0, true},
      {0.75, true},          {3.0, true},  {1.0 / 3.0, true}, {2.05, true},      {0.488, true},
      {95.0 / 120.0, false}, {1.1, false}, {1.25, false},     {2.1, false},      {0.4, false},
  };
  for (const auto& r : ratios) EXPECT_EQ(related_tempo(r.ratio), r.related) << r.ratio;
}

// ---------------------------------------------------------------------------------------------
// The analysis in precise mode on synthetic music

constexpr int RATE = 44100;
constexpr int HOP = 256;

struct Section {
  double start;             // seconds
  double bpm;               // 0: silence
  bool half_kicks = false;  // a kick on every other beat, a snare on the others
  double snare = 1.0;       // the snare's level
};

struct Report {
  double time, bpm, exact;
};

struct Played {
  std::vector<Report> bpms;
  std::vector<double> beats;       // predicted beat times
  std::vector<double> beats_made;  // when each was predicted
  std::vector<double> kicks;       // every hit's true time
  long exact_calls = 0;
  bool exact_before_each_bpm = true;
};

// Blocks of falling-sine kicks (and noise snares) over low noise, silent before `music_start`,
// through a TempoAnalysis in the given mode.
Played play(const std::vector<Section>& sections, double music_start, double seconds,
            bool precise = true,
            const std::function<void(TempoAnalysis&, double now)>& before_block = {}) {
  Played run;
  double now = 0.0;
  double pending_exact = 0.0;
  bool have_exact = false;
  AnalysisCallbacks cb;
  cb.on_beat = [] {};
  cb.on_level = [](std::span<const double>) {};
  cb.on_exact_bpm = [&](double bpm) {
    ++run.exact_calls;
    pending_exact = bpm;
    have_exact = true;
  };
  cb.on_bpm = [&](double bpm) {
    if (precise && (!have_exact || round_to_tenth(pending_exact) != bpm)) {
      run.exact_before_each_bpm = false;
    }
    run.bpms.push_back({now, bpm, pending_exact});
    have_exact = false;
  };
  cb.on_beat_phase = [&](double t) {
    run.beats.push_back(t);
    run.beats_made.push_back(now);
  };
  TempoAnalysis analysis({.hop_size = HOP, .precise = precise}, std::move(cb));

  // The hit times of the whole piece, section by section.
  struct Hit {
    double at;
    bool kick;
    double level;
  };
  std::vector<Hit> hits;
  std::vector<std::pair<double, double>> silent;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const double end = s + 1 < sections.size() ? sections[s + 1].start : seconds;
    if (sections[s].bpm <= 0.0) {
      silent.emplace_back(sections[s].start, end);
      continue;
    }
    const double period = 60.0 / sections[s].bpm;
    long k = 0;
    for (double t = sections[s].start; t < end - 1e-9; t += period, ++k) {
      const bool kick = !sections[s].half_kicks || k % 2 == 0;
      hits.push_back({t, kick, kick ? 1.0 : sections[s].snare});
      run.kicks.push_back(t);
    }
  }
  std::uint32_t rng = 11;
  const auto noise = [&] {
    rng = rng * 1664525u + 1013904223u;
    return static_cast<double>(rng >> 8) / (1 << 23) - 1.0;
  };
  std::vector<float> block(HOP);
  std::size_t next_hit = 0;
  const auto blocks = static_cast<std::int64_t>(seconds * RATE / HOP);
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (int i = 0; i < HOP; ++i) {
      const double t = static_cast<double>(b * HOP + i) / RATE;
      while (next_hit + 1 < hits.size() && hits[next_hit + 1].at <= t) ++next_hit;
      const bool quiet = t < music_start || std::any_of(silent.begin(), silent.end(), [&](auto r) {
                           return r.first <= t && t < r.second;
                         });
      if (quiet) {
        block[static_cast<std::size_t>(i)] = 0.0f;
        continue;
      }
      double v = 0.01 * noise();
      if (!hits.empty() && hits[next_hit].at <= t) {
        const double since = t - hits[next_hit].at;
        if (hits[next_hit].kick) {
          v += 0.8 * std::exp(-since / 0.12) *
               std::sin(2 * PI * (50.0 * since + 70.0 * 0.02 * (1.0 - std::exp(-since / 0.02))));
        } else {
          // A snare: a 180 Hz body under a burst of noise.
          v += hits[next_hit].level * std::exp(-since / 0.06) *
               (0.5 * std::sin(2 * PI * 180.0 * since) + 0.3 * noise());
        }
      }
      block[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    now = static_cast<double>((b + 1) * HOP) / RATE;
    if (before_block) before_block(analysis, now);
    analysis.process_block(block, 1, RATE, now);
  }
  return run;
}

// The offset of each prediction made after `from` to the nearest true hit.
std::vector<double> beat_errors(const Played& run, const std::vector<double>& truth, double from,
                                double until = 1e9) {
  std::vector<double> errors;
  for (const double p : run.beats) {
    if (p < from || p > until) continue;
    const auto it = std::lower_bound(truth.begin(), truth.end(), p);
    double best = 1e9;
    if (it != truth.end()) best = *it - p;
    if (it != truth.begin() && std::abs(*(it - 1) - p) < std::abs(best)) best = *(it - 1) - p;
    errors.push_back(-best);  // positive: late
  }
  return errors;
}

TEST(PreciseAnalysis, SteadyKicksReportSoonWithTheExactTempoAndBeats) {
  const struct { double bpm; } cases[] = {{120.0}, {97.3}};
  constexpr double START = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpm) + " BPM");
    const Played run = play({{START + 0.0371, c.bpm}}, START, 30.0);
    ASSERT_FALSE(run.bpms.empty());
    EXPECT_TRUE(run.exact_before_each_bpm);
    EXPECT_EQ(run.exact_calls, static_cast<long>(run.bpms.size()));
    const double first = run.bpms.front().time - START;
    // The first update within one update period of 4 s of signal, and three that agree.
    EXPECT_LE(first, FAST_START_SECS + SEED_RUN * UPDATE_SECS)
        << "first report " << first << " s after the music started";
    EXPECT_NEAR(run.bpms.front().exact, c.bpm, 0.02 * c.bpm) << "the first report";
    double worst = 0.0;
    for (const Report& r : run.bpms) {
      if (r.time >= START + 10.0) worst = std::max(worst, std::abs(r.exact / c.bpm - 1.0));
    }
    EXPECT_LE(worst, 0.005);
    std::vector<double> errors = beat_errors(run, run.kicks, START + 15.0, 29.0);
    ASSERT_GT(errors.size(), 30u);
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    const double spread = std::max(std::abs(errors.front()), std::abs(errors.back()));
    EXPECT_LE(spread, 0.010);
    std::printf(
        "precise %.1f BPM: first report %.2f s after the start (%.3f BPM), worst tempo "
        "error after 10 s %.3f %%, beats after 15 s: median %+.1f ms, worst %.1f ms\n",
        c.bpm, first, run.bpms.front().exact, 100.0 * worst, 1000.0 * median, 1000.0 * spread);
  }
}

TEST(PreciseAnalysis, AChangeOfTempoIsFollowedWithinEightSeconds) {
  constexpr double SWITCH = 20.0;
  const Played run = play({{0.5, 120.0}, {SWITCH + 0.01, 95.0}}, 0.5, 40.0);
  ASSERT_FALSE(run.bpms.empty());
  const auto relock = std::find_if(run.bpms.begin(), run.bpms.end(), [&](const Report& r) {
    return r.time > SWITCH && std::abs(r.exact / 95.0 - 1.0) <= 0.02;
  });
  ASSERT_NE(relock, run.bpms.end()) << "never followed";
  EXPECT_LE(relock->time - SWITCH, 8.0);
  // Once followed, it stays there, with the beats on the new kicks.
  for (auto it = relock; it != run.bpms.end(); ++it) {
    EXPECT_NEAR(it->exact, 95.0, 0.02 * 95.0) << "at " << it->time;
  }
  double worst = 0.0;
  for (const Report& r : run.bpms) {
    if (r.time >= relock->time + 8.0) worst = std::max(worst, std::abs(r.exact / 95.0 - 1.0));
  }
  EXPECT_LE(worst, 0.005);
  std::vector<double> errors = beat_errors(run, run.kicks, relock->time + 5.0, 39.0);
  ASSERT_GT(errors.size(), 10u);
  std::sort(errors.begin(), errors.end());
  EXPECT_LE(std::max(std::abs(errors.front()), std::abs(errors.back())), 0.010);
  std::printf(
      "precise 120 -> 95 BPM: first report within 2 %% of 95 %.2f s after the change "
      "(%.3f BPM); worst tempo error 8 s later %.3f %%\n",
      relock->time - SWITCH, relock->exact, 100.0 * worst);
}

// The kicks halve. With a snare on the other beats the music still moves at 120, and the tempo
// stays there. With the kicks alone the change watch leaves the ratio of one half alone: the long
// window may follow once more than half of it holds the new music, and a new filter needs three
// updates, so nothing near 60 comes before.
TEST(PreciseAnalysis, HalvedKicksDoNotHalveTheTempoWhileTheOdfHoldsIt) {
  constexpr double SWITCH = 20.0;
  const struct {
    double snare;
    double held_for;  // seconds after the change
  } cases[] = {{1.0, 1e9}, {0.0, ODF_SECS / 2 + 3 * UPDATE_SECS}};
  for (const auto& c : cases) {
    SCOPED_TRACE("snare " + std::to_string(c.snare));
    const Played run = play({{0.5, 120.0}, {SWITCH, 120.0, true, c.snare}}, 0.5, 45.0);
    ASSERT_FALSE(run.bpms.empty());
    double lowest = 1e9;
    for (const Report& r : run.bpms) {
      if (r.time <= SWITCH || r.time > SWITCH + c.held_for) continue;
      lowest = std::min(lowest, r.exact);
      EXPECT_NEAR(r.exact, 120.0, 0.02 * 120.0) << "at " << r.time;
    }
    std::printf(
        "precise 120 -> kicks at 60, snare %.1f: lowest report within %.2f s of the "
        "change %.3f\n",
        c.snare, std::min(c.held_for, 25.0), lowest);
  }
}

// A pause of more than 2 s starts the count anew: the music after it is estimated on its own
// from 4 s on, while the pause itself reports the tempo held, without beats.
TEST(PreciseAnalysis, APauseStartsAnewAndHoldsTheTempoMeanwhile) {
  constexpr double PAUSE = 14.0, RESUME = 17.0;
  const Played run = play({{0.5, 120.0}, {PAUSE, 0.0}, {RESUME, 95.0}}, 0.5, 32.0);
  long in_pause = 0;
  for (const Report& r : run.bpms) {
    if (r.time <= PAUSE + 0.2 || r.time >= RESUME) continue;
    ++in_pause;
    EXPECT_NEAR(r.exact, 120.0, 0.01 * 120.0) << "at " << r.time;
  }
  EXPECT_GT(in_pause, 0);
  EXPECT_TRUE(run.exact_before_each_bpm);
  for (const double b : run.beats) {
    EXPECT_FALSE(b > PAUSE + 2.5 && b < RESUME) << "a beat predicted in the pause at " << b;
  }
  const auto followed = std::find_if(run.bpms.begin(), run.bpms.end(), [&](const Report& r) {
    return r.time > RESUME && std::abs(r.exact / 95.0 - 1.0) <= 0.02;
  });
  ASSERT_NE(followed, run.bpms.end()) << "never followed";
  EXPECT_LE(followed->time - RESUME, FAST_START_SECS + SEED_RUN * UPDATE_SECS);
}

// As in standard mode: an unusable preset keeps the last estimate, with its phase, and a usable
// one again resumes the estimation.
TEST(PreciseAnalysis, AnUnusablePresetKeepsTheLastEstimateWithItsBeats) {
  constexpr double FROM = 15.0, UNTIL = 20.0;
  const TempoPreset usable{};
  const TempoPreset unusable{120.0, 120.0, 120.0, 155.0, 90.0};
  const Played run = play({{0.5, 97.3}}, 0.5, 26.0, true, [&](TempoAnalysis& a, double now) {
    if (now >= FROM && now < FROM + 0.01) a.set_preset(unusable);
    if (now >= UNTIL && now < UNTIL + 0.01) a.set_preset(usable);
  });
  double held = 0.0;
  std::vector<double> during, after;
  for (const Report& r : run.bpms) {
    if (r.time < FROM) held = r.exact;
    if (r.time > FROM && r.time < UNTIL) during.push_back(r.exact);
    if (r.time > UNTIL + 0.4) after.push_back(r.exact);
  }
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during, std::vector<double>(during.size(), held));
  const long beats_during = std::count_if(run.beats_made.begin(), run.beats_made.end(),
                                          [&](double t) { return t > FROM && t < UNTIL; });
  EXPECT_EQ(beats_during, static_cast<long>(during.size()));
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.back(), held) << "estimating again";
  EXPECT_NEAR(after.back(), 97.3, 0.005 * 97.3);
}

TEST(PreciseAnalysis, StandardModeNeverGivesTheExactTempo) {
  const Played run = play({{0.5, 120.0}}, 0.5, 16.0, false);
  EXPECT_FALSE(run.bpms.empty());
  EXPECT_EQ(run.exact_calls, 0);
}

}  // namespace
}  // namespace korvane
