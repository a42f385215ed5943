// Synthetic music whose true beat times are known exactly: the material the beat clock is
// measured on (tests/core/run/test_beat_clock_figures.cpp; scripts/measure-beat-clock writes the
// same kinds of material). Fixed seeds: the same samples on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::test {

inline constexpr int MATERIAL_RATE = 44100;
// The music starts this far into its segment: off the block grid and off the file's start.
inline constexpr double MATERIAL_OFFSET = 0.137;

enum class Voice {
  kKick,    // a kick on every beat
  kClick,   // a 1.5 kHz metronome blip on every beat
  kGroove,  // a kick on every beat, a snare on 2 and 4, hats on the off-beats, a syncopated bass
  kBand,    // a kick on every beat, an off-beat hat, a bass of two notes a bar
};

struct BeatMaterial {
  std::vector<float> samples;  // mono, MATERIAL_RATE
  std::vector<double> beats;   // the true beat times, s from the file's start, ascending
  double music_start = 0.0;    // the first beat
  double change = -1.0;        // when the tempo changes (a beat), or < 0 for none
};

// Beats every 60/bpm s from `start` while before `end`.
std::vector<double> steady_beats(double start, double bpm, double end);

// `seconds` of `voice` on `beats`, over steady gaussian noise at `noise_dbfs` (RMS re full scale)
// from the file's start.
BeatMaterial render(double seconds, std::vector<double> beats, Voice voice, std::uint32_t seed,
                    double noise_dbfs);

// A steady tempo from MATERIAL_OFFSET to `seconds`.
BeatMaterial steady(double bpm, Voice voice, double seconds, std::uint32_t seed);

// Two tempi back to back, kicks on every beat: `first_s` of bpm0, then `second_s` of bpm1,
// whose first beat (the change) is the first beat of bpm0's grid at or after first_s of music.
BeatMaterial tempo_change(double bpm0, double bpm1, double first_s, double second_s,
                          std::uint32_t seed);

// `quiet_s` of noise at `noise_dbfs`, then the band at `bpm` over it for `music_s`.
BeatMaterial noise_then_music(double quiet_s, double noise_dbfs, double bpm, double music_s,
                              std::uint32_t seed);

}  // namespace korvane::test
