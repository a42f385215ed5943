// The arithmetic of the tempo engine as small pure functions: frame timing, band bins, the onset
// threshold, lag range and prior, harmonic scores, octave checks, refinement, the jump rule, the
// Kalman step, rounding and beat phase. TempoAnalysis is built from these, so tests
// exercise the analysis's own code on hand-made inputs. None of them allocates.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::tempo {

// --- onset detection ---------------------------------------------------------------------------

inline constexpr int N_FFT = 2048;
inline constexpr int N_BINS = N_FFT / 2 + 1;
inline constexpr double MIN_BEAT_GAP = 0.25;  // seconds between reported onsets
inline constexpr double MIN_RMS = 0.002;      // a block at or below this holds no onset
inline constexpr double ODF_SECS = 12.0;      // length of the onset-function ring
inline constexpr double UPDATE_SECS = 0.35;   // period of tempo updates
inline constexpr int LOOKBACK = 43;           // warm-up frames; threshold over the 42 before
inline constexpr std::size_t FLUX_HISTORY = 3 * LOOKBACK;
inline constexpr double THRESHOLD_FLOOR = 1e-10;
// An onset stands out of the frames before it by this many of their standard deviations above
// their mean, and by this factor over the mean itself (the second rules where the flux is steady).
inline constexpr double THRESHOLD_SD_FACTOR = 1.5;
inline constexpr double THRESHOLD_MEAN_FACTOR = 1.35;

struct SubBand {
  double low_hz;
  double high_hz;
  double weight;
};
// Low frequencies weigh most: kicks and bass carry the beat in most music.
inline constexpr std::array<SubBand, 5> SUB_BANDS = {{
    {20.0, 100.0, 6.0},
    {100.0, 300.0, 4.0},
    {300.0, 800.0, 1.5},
    {800.0, 3000.0, 0.5},
    {3000.0, 8000.0, 0.1},
}};

// Analysis rate and sizes, all derived from the stream's rate and the block length.
struct FrameTiming {
  double frame_rate = 1.0;        // frames (blocks) per second
  std::size_t ring_len = 1;       // n: frames in the ODF ring
  std::int64_t update_every = 1;  // frames between tempo updates
};
FrameTiming frame_timing(int sample_rate_hz, int hop_size);

// Bins first ... end - 1 of the N_FFT-point spectrum that a band covers.
struct BandBins {
  int first = 0;
  int end = 0;  // exclusive
  double weight = 0.0;
};
// Absent when the band lies at or above the highest analysed frequency.
std::optional<BandBins> band_bins(const SubBand& band, int sample_rate_hz);

// Threshold over the frames before the current one: max(mean + 1.5 sd, 1.35 mean, 1e-10), with
// the population deviation.
double onset_threshold(std::span<const double> recent);
// The same from the threshold's two sums over `count` values: their sum, then the sum of their
// squared deviations from its mean, each in order.
double onset_threshold_from_sums(double sum, double sq_dev, std::size_t count);
// All three conditions are strict.
bool is_onset(double flux, double thr, double rms, double now, double last_beat);

// --- tempo estimation --------------------------------------------------------------------------

inline constexpr double SILENCE_VARIANCE = 1e-8;
inline constexpr double ENERGY_FLOOR = 1e-10;
inline constexpr int HARMONICS = 8;
inline constexpr double PRIOR_FLOOR = 0.85;
inline constexpr double PRIOR_HEIGHT = 0.15;
inline constexpr double PRIOR_WIDTH = 0.55;  // standard deviation as a fraction of the prior lag
inline constexpr double NOISE_FLOOR_MIN = 1e-10;
inline constexpr double CONFIDENCE_SCALE = 5.0;
inline constexpr double REJECTION_RATIO = 2.5;
inline constexpr double OCTAVE_RATIO = 0.75;
inline constexpr double PARABOLA_GUARD = 1e-10;
inline constexpr std::size_t JUMP_WINDOW = 4;
inline constexpr double JUMP_THRESHOLD = 0.15;
inline constexpr double JUMP_BAR = 5.0;
inline constexpr double KALMAN_Q = 2.0;
inline constexpr double KALMAN_R = 9.0;
inline constexpr double KALMAN_RESET_P = 100.0;

// The octave correction an update made: none, the lag doubled (tempo halved), the lag halved
// (tempo doubled) or the 4:3 step.
enum class OctaveFix : std::uint8_t { kNone, kDoubleLag, kHalfLag, kFourThirds };
// The flag as the debug report shows it, in UTF-8: "", "×2", "÷2", "4:3".
std::string_view octave_fix_text(OctaveFix fix);

// Inclusive range of candidate lags (frames per beat); empty when lo >= hi.
struct LagRange {
  std::int64_t lo = 1;
  std::int64_t hi = 0;
  bool empty() const { return lo >= hi; }
  std::size_t size() const { return empty() ? 0 : static_cast<std::size_t>(hi - lo + 1); }
  bool contains(std::int64_t lag) const { return lo <= lag && lag <= hi; }
};
// lo = max(1, trunc(fr * 60 / max_bpm)), hi = min(n - 1, trunc(fr * 60 / min_bpm)); both BPM
// values must be above 0.
LagRange lag_range(double frame_rate, std::size_t n, double min_bpm, double max_bpm);

// The preset values the lag arithmetic divides by must be positive and finite, and the range must
// not be empty or inverted; otherwise an update keeps the last estimate.
bool preset_usable(double min_bpm, double max_bpm, double prior_bpm);

// Gaussian tempo prior in the lag domain: 1.0 at prior_lag, 0.85 far from it.
double prior_weight(double lag, double prior_lag);

// Sum over k = 1 ... 8 of acf[k * lag] / k, leaving out the terms beyond the end of acf.
double harmonic_score(std::span<const double> acf, std::int64_t lag);

struct CandidateScores {
  std::size_t peak = 0;  // index of the largest prior-weighted score (the first of equals)
  double noise = NOISE_FLOOR_MIN;  // mean unweighted score, floored
  double confidence = 0.0;         // unweighted peak score / (5 * noise), within 0 ... 1
};
// Fills scores[i] with the unweighted score of lag range.lo + i (scores.size() == range.size()).
CandidateScores score_candidates(std::span<const double> acf, LagRange range, double prior_lag,
                                 std::span<double> scores);

struct OctaveChoice {
  std::int64_t lag;
  OctaveFix fix;
};
// The three checks in order (×2, ÷2, 4:3), each on the lag the previous ones left; the flag is
// that of the last check that fired.
OctaveChoice correct_octave(std::int64_t peak_lag, std::span<const double> acf, LagRange range,
                            double frame_rate, double mul2_gate, double div2_gate);

// Fractional lag of the peak by a parabola through the unweighted scores around it; a peak at
// either end of the range is not interpolated.
double refine_lag(std::span<const double> scores, std::size_t peak, std::int64_t lo);

// The BPM of a lag, clamped into the preset range. A zero lag is +inf (clamped to max_bpm).
double lag_to_bpm(double lag, double frame_rate, double min_bpm, double max_bpm);

// Damps implausible jumps: with at least four earlier values, a value more than 15 % from their
// median is replaced by the median unless the peak score reaches 5 x noise.
struct JumpDecision {
  double bpm;  // the value that enters the history
  bool reset;  // a jump was accepted: the filter restarts from a wide variance
};
// `newest` holds the newest history values, oldest first (only the last four are read).
JumpDecision apply_jump_rule(double bpm, std::span<const double> newest, double peak_score,
                             double noise);

// Median of four values (mean of the middle two).
double median4(std::array<double, 4> v);

struct KalmanState {
  std::optional<double> x;  // smoothed BPM; absent before the first measurement
  double P = KALMAN_RESET_P;
};
// One step of the scalar filter; returns the gain used (1 for the first measurement).
double kalman_step(KalmanState& s, double z, bool reset);

// The smallest length of at least min_len whose only prime factors are 2, 3 and 5. FFTW transforms
// such lengths with fixed codelets: quickly, and without allocating while it executes (lengths with
// a large prime factor need scratch buffers on every call).
std::size_t smooth_fft_length(std::size_t min_len);

// Correct rounding of the exact double to one decimal, ties to even; the nearest double to the
// result. Non-finite values pass through.
double round_to_tenth(double v);

// --- beat phase --------------------------------------------------------------------------------

inline constexpr double BEAT_PAST_SECS = 0.02;  // a prediction may lie this far in the past

// Floating-point modulo with the sign of the divisor: the result lies in [0, divisor).
double floor_mod(double v, double divisor);

struct BeatPhase {
  double phase;        // angle of the interpolated coefficient, in (-pi, pi]
  double offset_secs;  // first beat after the start of the window
  double period_secs;
};
// From the n + 1 bins of the 2n-point DFT of the ODF window; absent when the tempo's bin falls
// outside the spectrum.
std::optional<BeatPhase> beat_phase(std::span<const std::complex<double>> spectrum, std::size_t n,
                                    double frame_rate, double bpm);
// The same from the n values of the (windowed, mean-removed) ODF window itself: only the two bins
// around the tempo are read, so they are summed directly instead of transforming the whole window.
std::optional<BeatPhase> beat_phase_of_window(std::span<const double> y, double frame_rate,
                                              double bpm);
// Bin k of the DFT of y zero-padded to `length`: sum of y[t] e^{-2 pi i k t / length}.
std::complex<double> dft_bin(std::span<const double> y, std::size_t k, std::size_t length);
// Bins k and k + 1 in one pass, each exactly as dft_bin gives it.
std::array<std::complex<double>, 2> dft_bin_pair(std::span<const double> y, std::size_t k,
                                                 std::size_t length);
// How long before the end of a block the newest onset value's audio lies: the value compares the
// spectra of the last N_FFT samples, so it describes audio centred half a window back.
double odf_centre_lag_secs(int sample_rate_hz);
// The first beat of the grid that is not more than 20 ms before now. The grid is anchored
// window_secs before the newest onset value, which describes audio centre_lag_secs before now;
// dating it at now would put every beat that much late.
double next_beat_abs(double now, double window_secs, const BeatPhase& phase,
                     double centre_lag_secs);

}  // namespace korvane::tempo
