// korvane-analyze's file reader: what it decodes from FLAC itself is, bit for bit, what
// libsndfile gives for the same file, whatever the reads' sizes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_reader.h"
#include "support/sndfile_flac.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using tools::AudioReader;

// Full-scale samples of `bits` bits (extremes included) in libsndfile's 32-bit int scale.
std::vector<int> pcm(int bits, int channels, int frames) {
  std::vector<int> x(static_cast<std::size_t>(channels) * frames);
  // For 16 bits top is 32767, so the modulus below is 65536 and v runs from -32768 to 32767. For
  // 24 bits the modulus is 2^24, the full range of seed >> 8.
  const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::int64_t v = static_cast<std::int64_t>(seed >> 8) % (2 * top + 2) - (top + 1);
    // Random values alone need not hit the extremes, so they are planted. Those at indexes 1 and 2
    // stay at full scale; a later one whose index divides by 3 is scaled down below, as at 999,
    // where -32768 becomes -512.
    if (i % 997 == 1) v = top;
    if (i % 997 == 2) v = -top - 1;
    // A slow wave under the noise, so that the encoder's predictors have work too.
    if (i % 3 == 0) v /= 64;
    // Moves the sample to the top of the int: at 16 bits the factor is 65536, and -32768 becomes
    // exactly -2^31. The product is formed in 64 bits and still fits the int.
    x[i] = static_cast<int>(v * (std::int64_t{1} << (32 - bits)));
  }
  return x;
}

void write_flac(const fs::path& path, int subtype, int channels, int rate,
                const std::vector<int>& x) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_FLAC | subtype;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves only this helper, not the test that called it, so callers go on after
  // a failed open.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // x holds interleaved samples, while libsndfile's writef calls count frames, one sample for each
  // channel.
  const auto frames = static_cast<sf_count_t>(x.size() / channels);
  EXPECT_EQ(sf_writef_int(f, x.data(), frames), frames);
  sf_close(f);
}

struct Decoded {
  int channels = 0, rate = 0;
  std::vector<float> samples;
  bool error = false;
};

Decoded with_libsndfile(const fs::path& path) {
  Decoded d;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.string().c_str(), SFM_READ, &info);
  // A failed open returns an empty result with error still false, so callers have to check the
  // sample count or the flag they expect.
  if (!f) return d;
  d.channels = info.channels;
  d.rate = info.samplerate;
  std::vector<float> buf(4096 * static_cast<std::size_t>(info.channels));
  for (sf_count_t got; (got = sf_readf_float(f, buf.data(), 4096)) > 0;) {
    d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + got * info.channels);
  }
  // Read before sf_close, which ends the handle's life. The loop can't tell damage from the end of
  // the file, as both stop it.
  d.error = sf_error(f) != SF_ERR_NO_ERROR;
  sf_close(f);
  return d;
}

Decoded with_reader(AudioReader& r, std::size_t chunk) {
  Decoded d;
  d.channels = r.channels();
  d.rate = r.sample_rate();
  const auto n = static_cast<std::size_t>(d.channels);
  std::vector<float> buf(chunk * n);
  for (std::size_t got; (got = r.read(buf.data(), chunk)) > 0;) {
    d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + got * n);
    // A short read counts as the end. With a chunk of 1 no read can be short, so there the loop
    // ends on a read of 0.
    if (got < chunk) break;
  }
  d.error = r.error().has_value();
  return d;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Compares bytes, not values: 0.0 and -0.0 differ here, though == calls them equal. The size
  // check comes first and keeps memcmp inside both vectors.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AnalyzeReader, FlacSamplesAreLibsndfilesBitForBit) {
  struct Case {
    int bits, subtype, channels, rate, frames;
  };
  // No frame count is a multiple of 511, so those reads end on a short one: 4097 frames give eight
  // full reads and then 9 frames.
  const Case cases[] = {
      {16, SF_FORMAT_PCM_16, 2, 44100, 44100 * 3 + 17}, {16, SF_FORMAT_PCM_16, 1, 48000, 9001},
      {24, SF_FORMAT_PCM_24, 2, 96000, 20000},          {8, SF_FORMAT_PCM_S8, 3, 22050, 5000},
      {16, SF_FORMAT_PCM_16, 6, 44100, 4097},
  };
  if (!test::sndfile_writes_flac()) GTEST_SKIP() << test::NO_FLAC_IN_SNDFILE;
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
    const fs::path file = dir / "x.flac";
    write_flac(file, c.subtype, c.channels, c.rate, pcm(c.bits, c.channels, c.frames));
    const Decoded ref = with_libsndfile(file);
    // Without a complete reference, two decoders that both gave nothing would pass as equal.
    ASSERT_EQ(ref.samples.size(), static_cast<std::size_t>(c.channels) * c.frames);
    ASSERT_FALSE(ref.error);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{511}, std::size_t{16384}}) {
      SCOPED_TRACE("reads of " + std::to_string(chunk) + " frames");
      // Reading uses the reader up, so each chunk size opens the file again.
      const auto r = AudioReader::open_flac(file.string());
      ASSERT_NE(r, nullptr);
      const Decoded got = with_reader(*r, chunk);
      EXPECT_EQ(got.channels, c.channels);
      EXPECT_EQ(got.rate, c.rate);
      EXPECT_FALSE(got.error);
      EXPECT_TRUE(same_bits(got.samples, ref.samples));
    }
  }
}

// A damaged file is an error with either decoder, in libsndfile's words; what came before the
// damage is the good file's.
TEST(AnalyzeReader, DamagedFlacIsAnErrorAsWithLibsndfile) {
  if (!test::sndfile_writes_flac()) GTEST_SKIP() << test::NO_FLAC_IN_SNDFILE;
  test::TempDir dir;
  const fs::path good = dir / "good.flac";
  write_flac(good, SF_FORMAT_PCM_16, 2, 44100, pcm(16, 2, 44100 * 2));
  const std::string bytes = test::read_file(good);
  const std::vector<float> whole = with_libsndfile(good).samples;
  std::string garbled = bytes;
  // XOR with a nonzero value changes every one of the 64 bytes, whatever it held.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) garbled[i] ^= 0x5a;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: any text (which fault libFLAC finds first depends on the bytes)
  };
  const char* lost_sync = "Error : flac decoder lost sync.";
  const Case cases[] = {
      {"cut inside a frame", bytes.substr(0, bytes.size() * 2 / 3), lost_sync},
      {"cut after a frame header", bytes.substr(0, bytes.size() - 100), lost_sync},
      {"garbled in the middle", garbled, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "damaged.flac";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened below. Opening truncates it, so nothing of the previous case remains.
    std::ofstream(file, std::ios::binary) << c.bytes;
    // Makes sure libsndfile itself reports this damage, so that the reader is held to a real
    // failure.
    ASSERT_TRUE(with_libsndfile(file).error);
    const auto r = AudioReader::open_flac(file.string());
    ASSERT_NE(r, nullptr);
    const Decoded got = with_reader(*r, 16384);
    ASSERT_TRUE(r->error().has_value());
    if (c.error) {
      EXPECT_EQ(*r->error(), c.error);
    }
    // Damage has to cost samples; this also keeps the comparison below within the good file's
    // samples.
    ASSERT_LT(got.samples.size(), whole.size());
    // Only the first half of what was decoded is compared: if two thirds of the file came back,
    // the first third is checked, well before the damage.
    const std::size_t clean = got.samples.size() / 2;  // the damage is in the second half
    EXPECT_TRUE(same_bits({got.samples.begin(), got.samples.begin() + clean},
                          {whole.begin(), whole.begin() + clean}));
  }
}

TEST(AnalyzeReader, OtherFilesAreLeftToLibsndfile) {
  test::TempDir dir;
  const fs::path wav = dir / "x.wav";
  SF_INFO info{};
  info.channels = 1;
  info.samplerate = 8000;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(wav.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<int> x = pcm(16, 1, 1000);
  sf_writef_int(f, x.data(), 1000);
  sf_close(f);
  // Null covers both a file that isn't FLAC and one that doesn't exist; open_flac gives no reason,
  // while open below fills in error.
  EXPECT_EQ(AudioReader::open_flac(wav.string()), nullptr);
  EXPECT_EQ(AudioReader::open_flac((dir / "missing.flac").string()), nullptr);

  std::string error;
  const auto r = AudioReader::open(wav.string(), error);
  ASSERT_NE(r, nullptr) << error;
  // 1000 frames in reads of 300 make three full reads and a last one of 100.
  const Decoded got = with_reader(*r, 300);
  EXPECT_TRUE(same_bits(got.samples, with_libsndfile(wav).samples));
  EXPECT_EQ(AudioReader::open((dir / "missing.flac").string(), error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace korvane
