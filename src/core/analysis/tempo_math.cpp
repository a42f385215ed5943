/*
 * Does the arithmetic that turns audio frames and an onset-strength series into a tempo and a beat
 * time, in free functions that hold no state between calls. Tempo candidates are autocorrelation
 * lags in frames, tied to BPM by 60 * frame_rate / lag, so a short lag is a fast tempo. The lag
 * range fixes the meaning of the score list: entry i belongs to lag range.lo + i, which peak
 * refinement relies on. Smoothing state belongs to the caller, who passes it to the Kalman step.
 * The beat side reads the phase at the tempo's fractional DFT bin and turns it into an absolute
 * time.
 */
#include "core/analysis/tempo_math.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

namespace korvane::tempo {
namespace {

// trunc(x) clamped into [lo, hi]; NaN gives lo. Clamping before the conversion keeps a huge
// quotient (a tiny BPM value) from overflowing the integer.
std::int64_t trunc_clamped(double x, std::int64_t lo, std::int64_t hi) {
  // Negated so that NaN, which fails every comparison, also leaves here and never reaches the
  // integer conversion.
  if (!(x > static_cast<double>(lo))) return lo;
  if (x >= static_cast<double>(hi)) return hi;
  return std::max(lo, static_cast<std::int64_t>(std::trunc(x)));
}

// Ring lengths beyond this would not fit in memory anyway; it only keeps the arithmetic finite.
constexpr std::int64_t MAX_FRAMES = std::int64_t{1} << 40;

}  // namespace

// At 48000 Hz and a hop of 512 the frame rate is 93.75, so 12 s make a ring of 1125 values and
// 0.35 s (32.8 frames) an update every 32. Both counts stay at least 1, since they serve as
// divisors. hop_size must not be 0.
FrameTiming frame_timing(int sample_rate_hz, int hop_size) {
  FrameTiming t;
  t.frame_rate = static_cast<double>(sample_rate_hz) / static_cast<double>(hop_size);
  t.ring_len = static_cast<std::size_t>(trunc_clamped(t.frame_rate * ODF_SECS, 1, MAX_FRAMES));
  t.update_every = trunc_clamped(t.frame_rate * UPDATE_SECS, 1, MAX_FRAMES);
  return t;
}

std::optional<BandBins> band_bins(const SubBand& band, int sample_rate_hz) {
  const double sr = static_cast<double>(sample_rate_hz);
  const auto first = static_cast<int>(trunc_clamped(band.low_hz * N_FFT / sr, 0, N_BINS));
  const auto end = static_cast<int>(
      std::min<std::int64_t>(N_BINS, trunc_clamped(band.high_hz * N_FFT / sr, -1, N_BINS) + 1));
  if (first >= end) return std::nullopt;
  return BandBins{first, end, band.weight};
}

double onset_threshold(std::span<const double> recent) {
  if (recent.empty()) return THRESHOLD_FLOOR;
  const double count = static_cast<double>(recent.size());
  double sum = 0.0;
  for (const double v : recent) sum += v;
  const double avg = sum / count;
  double sq = 0.0;
  for (const double v : recent) sq += (v - avg) * (v - avg);
  return onset_threshold_from_sums(sum, sq, recent.size());
}

// sq_dev is the sum of squared deviations from the mean, not of squares, and must not be negative
// or the root is NaN. Values 1 and 3 give sum 4 and sq_dev 2, hence mean 2 and deviation 1.
double onset_threshold_from_sums(double sum, double sq_dev, std::size_t count) {
  if (count == 0) return THRESHOLD_FLOOR;
  const double n = static_cast<double>(count);
  const double avg = sum / n;
  const double sd = std::sqrt(sq_dev / n);
  return std::max({avg + THRESHOLD_SD_FACTOR * sd, THRESHOLD_MEAN_FACTOR * avg, THRESHOLD_FLOOR});
}

bool is_onset(double flux, double thr, double rms, double now, double last_beat) {
  return flux > thr && rms > MIN_RMS && now - last_beat > MIN_BEAT_GAP;
}

// The fastest tempo sets the lowest lag. At 93.75 frames/s, 60 to 200 BPM gives 28.125 and 93.75,
// truncated to lags 28 and 93. The upper limit n - 1 keeps hi a valid index; with n = 0 the result
// is lo 1, hi 0, an empty range.
LagRange lag_range(double frame_rate, std::size_t n, double min_bpm, double max_bpm) {
  const auto len = static_cast<std::int64_t>(n);
  LagRange r;
  r.lo = trunc_clamped(frame_rate * 60.0 / max_bpm, 1, std::max<std::int64_t>(len, 1));
  r.hi = trunc_clamped(frame_rate * 60.0 / min_bpm, 0, std::max<std::int64_t>(len - 1, 0));
  return r;
}

bool preset_usable(double min_bpm, double max_bpm, double prior_bpm) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  return positive(min_bpm) && positive(max_bpm) && positive(prior_bpm) && max_bpm > min_bpm;
}

// The bell's width grows with prior_lag, so relative distance counts: lag 40 against 50 weighs the
// same as 80 against 100. prior_lag must not be 0.
double prior_weight(double lag, double prior_lag) {
  const double z = (lag - prior_lag) / (PRIOR_WIDTH * prior_lag);
  return PRIOR_FLOOR + PRIOR_HEIGHT * std::exp(-0.5 * z * z);
}

// A steady beat also correlates at multiples of its period, so these add up with falling weight:
// lag 30 takes acf[30] + acf[60] / 2 and so on, up to HARMONICS terms or the end of the curve.
double harmonic_score(std::span<const double> acf, std::int64_t lag) {
  const auto n = static_cast<std::int64_t>(acf.size());
  double s = 0.0;
  for (int k = 1; k <= HARMONICS; ++k) {
    const std::int64_t m = k * lag;
    if (m >= n) break;  // later terms lie further out
    s += acf[static_cast<std::size_t>(m)] / k;
  }
  return s;
}

CandidateScores score_candidates(std::span<const double> acf, LagRange range, double prior_lag,
                                 std::span<double> scores) {
  CandidateScores out;
  const std::size_t m = range.size();
  if (m == 0 || scores.size() < m) return out;
  double best = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t lag = range.lo + static_cast<std::int64_t>(i);
    const double s = harmonic_score(acf, lag);
    scores[i] = s;
    sum += s;
    // The prior only influences which lag wins; the stored scores, the noise and the confidence
    // use the unweighted value.
    const double weighted = s * prior_weight(static_cast<double>(lag), prior_lag);
    // The strict comparison lets the shorter lag keep the peak on a tie.
    if (weighted > best || i == 0) {
      best = weighted;
      out.peak = i;
    }
  }
  // The floor keeps the division below defined when the mean score is zero or negative.
  out.noise = std::max(sum / static_cast<double>(m), NOISE_FLOOR_MIN);
  out.confidence = std::min(1.0, std::max(0.0, scores[out.peak] / (CONFIDENCE_SCALE * out.noise)));
  return out;
}

std::string_view octave_fix_text(OctaveFix fix) {
  // Spelled in UTF-8 bytes so no compiler's execution character set alters them.
  switch (fix) {
    case OctaveFix::kNone:
      return "";
    case OctaveFix::kDoubleLag:
      // The literal is split because a hex escape swallows all hex digits after it: the 2 would
      // become part of \x97.
      return "\xC3\x97"
             "2";  // "×2": tempo halved
    case OctaveFix::kHalfLag:
      return "\xC3\xB7"
             "2";  // "÷2": tempo doubled
    case OctaveFix::kFourThirds:
      return "4:3";
  }
  return "";
}

// The three tests run in order, each on the lag the previous one left, and the reported fix is the
// last one applied. At 93.75 frames/s and a mul2_gate of 155, lag 30 is 187.5 BPM, so lag 60
// (93.75 BPM) replaces it if strong enough. peak_lag must be a valid index into acf, as only the
// alternative is bounds-checked.
OctaveChoice correct_octave(std::int64_t peak_lag, std::span<const double> acf, LagRange range,
                            double frame_rate, double mul2_gate, double div2_gate) {
  OctaveChoice c{peak_lag, OctaveFix::kNone};
  const auto strong = [&](std::int64_t alt, std::int64_t cur) {
    return range.contains(alt) && static_cast<std::size_t>(alt) < acf.size() &&
           acf[static_cast<std::size_t>(alt)] >= OCTAVE_RATIO * acf[static_cast<std::size_t>(cur)];
  };
  const auto bpm = [&](std::int64_t lag) { return 60.0 * frame_rate / static_cast<double>(lag); };

  if (bpm(c.lag) > mul2_gate && strong(2 * c.lag, c.lag)) {
    c = {2 * c.lag, OctaveFix::kDoubleLag};
  }
  if (bpm(c.lag) < div2_gate && strong(c.lag / 2, c.lag)) {
    c = {c.lag / 2, OctaveFix::kHalfLag};
  }
  // 4L/3 is never a half-integer, so this is the nearest integer.
  const std::int64_t f = (4 * c.lag + 1) / 3;
  // Unlike the two steps above, this one has no tempo gate: from lag 60 it tries lag 80.
  if (strong(f, c.lag)) c = {f, OctaveFix::kFourThirds};
  return c;
}

// Fits a parabola through the peak and its neighbours. Scores 2, 4, 3 around lag 40 give d = -3
// and delta = 0.17, so 40.17. A peak at either end of the list lacks a neighbour and stays whole.
double refine_lag(std::span<const double> scores, std::size_t peak, std::int64_t lo) {
  const double lag = static_cast<double>(lo + static_cast<std::int64_t>(peak));
  if (peak == 0 || peak + 1 >= scores.size()) return lag;
  const double a = scores[peak - 1];
  const double b = scores[peak];
  const double c = scores[peak + 1];
  const double d = a - 2.0 * b + c;
  // Three scores nearly on a line have no vertex, and dividing by d would throw the lag far off.
  const double delta = std::abs(d) > PARABOLA_GUARD ? 0.5 * (a - c) / d : 0.0;
  return lag + delta;
}

// The clamp matters because lag_range truncates: lag 28 at 93.75 frames/s is 200.9 BPM, above a
// maximum of 200. Lag 0 ends at max_bpm.
double lag_to_bpm(double lag, double frame_rate, double min_bpm, double max_bpm) {
  const double v = lag == 0.0 ? std::numeric_limits<double>::infinity() : 60.0 * frame_rate / lag;
  return std::min(std::max(v, min_bpm), max_bpm);
}

double median4(std::array<double, 4> v) {
  std::sort(v.begin(), v.end());
  return 0.5 * (v[1] + v[2]);
}

// Compares the new tempo with the median of the latest history values, which must be ordered
// oldest first. A small deviation passes, a large one with a weak peak is replaced by the median,
// and a large one with a strong peak passes with the flag set.
JumpDecision apply_jump_rule(double bpm, std::span<const double> newest, double peak_score,
                             double noise) {
  if (newest.size() < JUMP_WINDOW) return {bpm, false};
  const auto last = newest.last(JUMP_WINDOW);
  const double med = median4({last[0], last[1], last[2], last[3]});
  if (std::abs(bpm / med - 1.0) <= JUMP_THRESHOLD) return {bpm, false};
  if (peak_score < JUMP_BAR * noise) return {med, false};
  return {bpm, true};
}

// The first measurement is taken whole, with gain 1, and reset has no effect on it. Later the
// estimate moves by the gain: with p equal to KALMAN_R the gain is 0.5, so 120 and a measured 130
// give 125.
double kalman_step(KalmanState& s, double z, bool reset) {
  if (!s.x) {
    s.x = z;
    s.P = KALMAN_R;
    return 1.0;
  }
  // A reset replaces the variance and leaves the estimate, so it acts through the gain alone.
  if (reset) s.P = KALMAN_RESET_P;
  const double p = s.P + KALMAN_Q;
  const double k = p / (p + KALMAN_R);
  *s.x += k * (z - *s.x);
  s.P = (1.0 - k) * p;
  return k;
}

double round_to_tenth(double v) {
  if (!std::isfinite(v)) return v;
  // Fixed notation with a precision rounds the exact binary value, as printf does; reading the
  // text back gives the double nearest to the decimal result.
  char buf[400];
  // Scaling by 10 first would round twice: 0.15 is stored slightly below its decimal value and
  // gives 0.1 here, while 0.15 * 10 becomes exactly 1.5 and would round up. The buffer holds even
  // the largest double, which has 309 integer digits.
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, written.ptr, out);
  return out;
}

// The result takes the divisor's sign, unlike fmod: -1 with divisor 4 gives 3.
double floor_mod(double v, double divisor) {
  double r = std::fmod(v, divisor);
  if (r != 0.0 && (r < 0.0) != (divisor < 0.0)) r += divisor;
  // Adding the divisor to a tiny remainder of the other sign can round to the divisor itself.
  if (divisor > 0.0 ? r >= divisor : r <= divisor) r = 0.0;
  return r;
}

namespace {

// The fractional tempo bin k = f x 2n / fr and its integer part, when both k0 and k0 + 1 are bins
// of the n + 1 the 2n-point transform has.
struct TempoBin {
  std::size_t k0;
  // Weight of bin k0 + 1 in the interpolation; k0 gets the rest.
  double alpha;
};
std::optional<TempoBin> tempo_bin(std::size_t n, double frame_rate, double bpm) {
  const double k = bpm / 60.0 * 2.0 * static_cast<double>(n) / frame_rate;
  // Staying below n keeps k0 + 1 within the last bin, n. With n = 1125 at 93.75 frames/s, 121 BPM
  // gives k = 48.4: bin 48, alpha 0.4.
  if (!(k > -1.0 && k < static_cast<double>(n))) return std::nullopt;
  const auto k0 = static_cast<std::size_t>(std::trunc(k));
  return TempoBin{k0, k - static_cast<double>(k0)};
}

// A cosine with phase phi peaks where its angle returns to 0, hence the minus sign. The offset
// counts from the window's first sample: phi = -pi/2 at 120 BPM is a quarter of 0.5 s, 0.125 s.
BeatPhase phase_from_bins(std::complex<double> x0, std::complex<double> x1, double alpha,
                          double bpm) {
  const std::complex<double> z = (1.0 - alpha) * x0 + alpha * x1;
  const double phi = std::atan2(z.imag(), z.real());
  const double period = 60.0 / bpm;
  constexpr double TWO_PI = 2.0 * std::numbers::pi;
  return BeatPhase{phi, floor_mod(-phi, TWO_PI) / TWO_PI * period, period};
}

}  // namespace

std::optional<BeatPhase> beat_phase(std::span<const std::complex<double>> spectrum, std::size_t n,
                                    double frame_rate, double bpm) {
  const auto bin = tempo_bin(n, frame_rate, bpm);
  if (!bin || spectrum.size() < n + 1) return std::nullopt;
  return phase_from_bins(spectrum[bin->k0], spectrum[bin->k0 + 1], bin->alpha, bpm);
}

// Computes just the two bins it needs from the samples; the length 2n stands for zero padding, so
// the bins match those beat_phase reads from a 2n-point spectrum.
std::optional<BeatPhase> beat_phase_of_window(std::span<const double> y, double frame_rate,
                                              double bpm) {
  const std::size_t n = y.size();
  const auto bin = tempo_bin(n, frame_rate, bpm);
  if (!bin) return std::nullopt;
  const std::array<std::complex<double>, 2> x = dft_bin_pair(y, bin->k0, 2 * n);
  return phase_from_bins(x[0], x[1], bin->alpha, bpm);
}

namespace {

// A phasor turned by one step per sample; it is reset from the exact angle now and then so that
// rounding cannot build up over a long window.
constexpr std::size_t RESYNC_SAMPLES = 256;

struct BinSum {
  std::size_t k;
  std::size_t length;
  std::complex<double> turn;
  std::complex<double> sum = 0.0;
  std::complex<double> w = 1.0;

  // The initialiser of turn reads the members k and length, so they must stay declared before it.
  BinSum(std::size_t k_, std::size_t length_)
      : k(k_ % length_),
        length(length_),
        turn(std::polar(
            1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length))) {}
  // t must be the index of the next sample added. Reducing k * t in integers keeps the angle
  // within one turn, where it loses no precision.
  void resync(std::size_t t) {
    const std::size_t phase = k * t % length;
    w = std::polar(
        1.0, -2.0 * std::numbers::pi * static_cast<double>(phase) / static_cast<double>(length));
  }
  void add(double v) {
    sum += v * w;
    w *= turn;
  }
};

}  // namespace

std::complex<double> dft_bin(std::span<const double> y, std::size_t k, std::size_t length) {
  BinSum b(k, length);
  for (std::size_t t = 0; t < y.size(); ++t) {
    if (t % RESYNC_SAMPLES == 0) b.resync(t);
    b.add(y[t]);
  }
  return b.sum;
}

std::array<std::complex<double>, 2> dft_bin_pair(std::span<const double> y, std::size_t k,
                                                 std::size_t length) {
  // The two sums do not depend on each other, so one loop overlaps their latencies; each one
  // sees exactly the operations dft_bin would make.
  BinSum a(k, length);
  BinSum b(k + 1, length);
  const std::size_t n = y.size();
  // Blocks start at the multiples of RESYNC_SAMPLES where dft_bin resyncs, which spares the inner
  // loop the test.
  for (std::size_t start = 0; start < n; start += RESYNC_SAMPLES) {
    a.resync(start);
    b.resync(start);
    const std::size_t end = std::min(n, start + RESYNC_SAMPLES);
    for (std::size_t t = start; t < end; ++t) {
      a.add(y[t]);
      b.add(y[t]);
    }
  }
  return {a.sum, b.sum};
}

// Returns the first length from min_len up whose only prime factors are 2, 3 and 5: 7 gives 8, 13
// gives 15, 2250 stays. 0 counts as 1. A power of two always ends the search.
std::size_t smooth_fft_length(std::size_t min_len) {
  for (std::size_t len = std::max<std::size_t>(min_len, 1);; ++len) {
    std::size_t rest = len;
    for (const std::size_t p : {2, 3, 5}) {
      while (rest % p == 0) rest /= p;
    }
    if (rest == 1) return len;
  }
}

double odf_centre_lag_secs(int sample_rate_hz) {
  return sample_rate_hz > 0 ? (N_FFT / 2) / static_cast<double>(sample_rate_hz) : 0.0;
}

double next_beat_abs(double now, double window_secs, const BeatPhase& phase,
                     double centre_lag_secs) {
  // This is the window's start plus the offset. For now = 100, a 12 s window, a lag of 0.02 and an
  // offset of 0.125 it is 88.105, which the loop then advances by whole periods.
  double beat = now - centre_lag_secs - window_secs + phase.offset_secs;
  // A zero, negative or NaN period, or a beat at minus infinity, would keep the loop below from
  // ending.
  if (!(phase.period_secs > 0.0) || !std::isfinite(beat)) return beat;
  while (beat < now - BEAT_PAST_SECS) beat += phase.period_secs;
  return beat;
}

}  // namespace korvane::tempo
