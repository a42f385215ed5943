/*
 * Builds test tracks whose beat times are fixed before any sound is made. A beat grid goes to
 * render, where play mixes short decaying sounds into a double buffer at those times; gaussian
 * noise is then added and the sum stored as float. The three scenario builders differ only in the
 * grid, voice and noise level they pass on. Each render owns one Rng, drawn for the hat, then the
 * snare, then the noise, so changing that order changes the samples a seed gives.
 */
#include "support/beat_material.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace korvane::test {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double RATE = MATERIAL_RATE;

class Rng {
 public:
  // Unsigned wrap-around is intended; seed 0 still starts from state 1.
  explicit Rng(std::uint32_t seed) : s_(seed * 2654435761u + 1u) {}
  double uniform() {  // -1 ... 1
    s_ = s_ * 1664525u + 1013904223u;
    // Drops the low 8 bits, the least random of such a generator. The remaining 24 bits divided by
    // 2^23 span 0 to just under 2, so 1.0 itself is not reached.
    return static_cast<double>(s_ >> 8) / (1 << 23) - 1.0;
  }
  double gauss() {  // Box-Muller, one of the pair
    // Zero is drawn again because its logarithm is infinite.
    double u = 0.0;
    while (u <= 0.0) u = 0.5 * (uniform() + 1.0);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(PI * (uniform() + 1.0));
  }

 private:
  std::uint32_t s_;
};

using Sound = std::vector<double>;

Sound kick() {  // a sine falling from 120 to 50 Hz, sharp start, about 0.1 s of decay
  Sound out(static_cast<std::size_t>(0.3 * RATE));
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    // The phase is summed step by step because the frequency moves; a sine of frequency times t
    // would sweep wrongly.
    phase += 2 * PI * (50.0 + 70.0 * std::exp(-t / 0.02)) / RATE;
    out[i] = 0.7 * std::exp(-t / 0.1) * std::sin(phase);
  }
  return out;
}

Sound click() {
  Sound out(static_cast<std::size_t>(0.02 * RATE));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    out[i] = 0.6 * std::exp(-t / 0.004) * std::sin(2 * PI * 1500.0 * t);
  }
  return out;
}

Sound hat(Rng& rng) {  // differenced noise: bright, 8 ms of decay
  Sound out(static_cast<std::size_t>(0.04 * RATE));
  double prev = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double v = rng.uniform();
    out[i] = 0.12 * (v - prev) * std::exp(-static_cast<double>(i) / RATE / 0.008);
    prev = v;
  }
  return out;
}

Sound snare(Rng& rng) {  // noise over a 180 Hz body
  Sound out(static_cast<std::size_t>(0.25 * RATE));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    out[i] = 0.3 * rng.uniform() * std::exp(-t / 0.06) +
             0.3 * std::exp(-t / 0.04) * std::sin(2 * PI * 180.0 * t);
  }
  return out;
}

Sound bass_note(double f, double seconds) {  // a sawtooth with short ramps at both ends
  const auto n = static_cast<std::size_t>(seconds * RATE);
  Sound out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / RATE;
    // The release spans 882 samples and ends at 1/882 of full level, so the note stops without a
    // click.
    const double env =
        std::min(1.0, t / 0.005) * std::min(1.0, static_cast<double>(n - i) / (0.02 * RATE));
    out[i] = 0.15 * env * (2.0 * std::fmod(f * t, 1.0) - 1.0);
  }
  return out;
}

// Mixes by addition, so sounds may overlap. The index is signed, and whatever falls before or
// after the track is dropped.
void add(std::vector<double>& track, double at, const Sound& sound) {
  const auto start = static_cast<std::ptrdiff_t>(std::lround(at * RATE));
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(i);
    if (j >= 0 && j < static_cast<std::ptrdiff_t>(track.size()))
      track[static_cast<std::size_t>(j)] += sound[i];
  }
}

// The syncopated bass: sixteenth steps in a bar of 16 and their notes (Hz).
constexpr std::pair<int, double> BASS_STEPS[] = {{0, 55.0},   {3, 55.0},   {6, 82.41},
                                                 {10, 73.42}, {11, 73.42}, {14, 61.74}};

void play(std::vector<double>& track, const std::vector<double>& beats, Voice voice, Rng& rng) {
  const Sound k = kick(), c = click(), h = hat(rng), s = snare(rng);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const double b = beats[i];
    // The last beat has no successor and borrows the interval before it, so the list needs at
    // least two beats.
    const double period = i + 1 < beats.size() ? beats[i + 1] - b : b - beats[i - 1];
    switch (voice) {
      case Voice::kKick:
        add(track, b, k);
        break;
      case Voice::kClick:
        add(track, b, c);
        break;
      case Voice::kGroove:
        add(track, b, k);
        if (i % 2 == 1) add(track, b, s);
        add(track, b + period / 2, h);
        if (i % 4 == 0) {
          for (const auto& [step, f] : BASS_STEPS) {
            // A step is a quarter of a beat: at 120 BPM step 6 falls 0.75 s into the bar. The
            // whole bar uses the interval of its first beat.
            add(track, b + step * period / 4, bass_note(f, 1.5 * period / 4));
          }
        }
        break;
      case Voice::kBand:
        add(track, b, k);
        add(track, b + period / 2, h);
        // A note on every second beat, changing pitch every four beats and ending 0.2 beats before
        // the next.
        if (i % 4 == 0 || i % 4 == 2)
          add(track, b, bass_note(i % 8 < 4 ? 55.0 : 73.42, 1.8 * period));
        break;
    }
  }
}

}  // namespace

// The end is exclusive, and bpm must be positive for the loop to reach it.
std::vector<double> steady_beats(double start, double bpm, double end) {
  std::vector<double> out;
  for (int k = 0;; ++k) {
    const double t = start + k * 60.0 / bpm;  // one product per beat: no sum drifts
    if (t >= end) break;
    out.push_back(t);
  }
  return out;
}

BeatMaterial render(double seconds, std::vector<double> beats, Voice voice, std::uint32_t seed,
                    double noise_dbfs) {
  Rng rng(seed);
  std::vector<double> track(static_cast<std::size_t>(seconds * RATE));
  play(track, beats, voice, rng);
  // Decibels to linear amplitude: -46 gives about 0.005.
  const double sigma = std::pow(10.0, noise_dbfs / 20.0);
  BeatMaterial m;
  m.samples.resize(track.size());
  for (std::size_t i = 0; i < track.size(); ++i) {
    m.samples[i] = static_cast<float>(track[i] + sigma * rng.gauss());
  }
  // Read before beats is moved from; the list must not be empty.
  m.music_start = beats.front();
  m.beats = std::move(beats);
  return m;
}

BeatMaterial steady(double bpm, Voice voice, double seconds, std::uint32_t seed) {
  return render(seconds, steady_beats(MATERIAL_OFFSET, bpm, seconds), voice, seed, -46.0);
}

BeatMaterial tempo_change(double bpm0, double bpm1, double first_s, double second_s,
                          std::uint32_t seed) {
  // The small subtraction keeps rounding from adding a beat: 10 s at 120 BPM gives k = 20 and a
  // change at 10.137 s.
  const int k = static_cast<int>(std::ceil(first_s * bpm0 / 60.0 - 1e-9));
  const double at = MATERIAL_OFFSET + k * 60.0 / bpm0;
  // Stops just short of the change, so that beat comes from the second grid alone.
  std::vector<double> beats = steady_beats(MATERIAL_OFFSET, bpm0, at - 1e-9);
  const std::vector<double> second = steady_beats(at, bpm1, at + second_s);
  beats.insert(beats.end(), second.begin(), second.end());
  // The extra half second lets the last 0.3 s kick finish.
  BeatMaterial m = render(at + second_s + 0.5, std::move(beats), Voice::kKick, seed, -46.0);
  m.change = at;
  return m;
}

BeatMaterial noise_then_music(double quiet_s, double noise_dbfs, double bpm, double music_s,
                              std::uint32_t seed) {
  const double start = quiet_s + MATERIAL_OFFSET;
  return render(start + music_s, steady_beats(start, bpm, start + music_s), Voice::kBand, seed,
                noise_dbfs);
}

}  // namespace korvane::test
