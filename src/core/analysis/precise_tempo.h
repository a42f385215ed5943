// The arithmetic of the precise beat clock's analysis as small pure functions: the Hann window's
// autocorrelation, the tempo refinement over the autocorrelation's harmonics, the phase of the
// beat from the harmonics of the onset function, and the agreement tests of the seeding and the
// change watch. TempoAnalysis builds its precise mode from these. None of them allocates.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "core/analysis/real_fft.h"

namespace korvane::tempo {

inline constexpr double FAST_START_SECS = 4.0;    // signal before the first update
inline constexpr double QUIET_RESET_SECS = 2.0;   // this much silence in a row starts anew
inline constexpr double SHORT_WINDOW_SECS = 6.0;  // the change watch's window and the phase's
inline constexpr double CHANGE_WATCH_SECS = 8.0;  // the growing window's length before it watches
inline constexpr double WINDOW_ACF_FLOOR = 1e-3;
inline constexpr int REFINE_HARMONICS = 8;
inline constexpr double REFINE_REACH = 0.6;    // of the window: the longest lag a harmonic uses
inline constexpr double REFINE_SEARCH = 0.03;  // of k x P: how far a harmonic's peak may stray
inline constexpr std::size_t SEED_RUN = 3;
inline constexpr double AGREE_RATIO = 0.02;   // max / min - 1 of estimates that agree
inline constexpr double RESEED_RATIO = 0.04;  // off the filter by this, an agreeing run re-seeds
inline constexpr std::size_t CHANGE_RUN = 4;
inline constexpr double CHANGE_RATIO = 0.05;   // off the filter by this, the short run restarts
inline constexpr double RELATED_RATIO = 0.03;  // within this of a simple ratio is the same music
inline constexpr int PHASE_HARMONICS = 4;
inline constexpr int PHASE_GRID = 256;

// The symmetric Hann window of length out.size() (1 for a single value).
void hann_window(std::span<double> out);
// w[L] = sum over t of h[t] h[t + L] / sum of h[t]^2, L = 0 ... m - 1, for the window h of m
// values, through the two plans (both of one length of at least 2m - 1; their buffers are
// overwritten). `out` holds at least m values.
void window_acf(std::span<const double> h, RealFft<double>& forward, RealFft<double>& inverse,
                std::span<double> out);

// The beat period in frames from the harmonics of the autocorrelation of an m-value window,
// starting at `lag`: acf[L] / max(win_acf[L], 1e-3) undoes the window's taper, and each
// harmonic k whose peak lies inside its search range moves the period to the weighted fit of the
// peaks so far. `lag` itself when no harmonic has a usable peak.
double refine_period(std::span<const double> acf, std::span<const double> win_acf, double lag);

// The time of the first beat after the newest value (0 ... T), from `s`: the newest values of the
// onset function, mean removed and Hann-windowed, the last one at 0 s. Absent for a tempo that
// is not positive and finite or an empty window.
std::optional<double> beat_offset(std::span<const double> s, double frame_rate, double bpm);

// now + offset - centre_lag, moved by whole periods into [now - 0.02, now - 0.02 + period).
double beat_after(double now, double offset, double period, double centre_lag);

// max / min - 1 <= 2 % (all values positive).
bool agree(std::span<const double> v);
// The middle one of three values.
double median3(std::array<double, 3> v);
// Whether `ratio` lies within 3 % of 2, 1/2, 3/2, 2/3, 4/3, 3/4, 3 or 1/3: the same music counted
// at another level.
bool related_tempo(double ratio);

}  // namespace korvane::tempo
