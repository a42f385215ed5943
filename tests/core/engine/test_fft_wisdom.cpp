// The FFT wisdom cache: where it lives, the file's checks (anything but an intact file of this
// FFTW is ignored), atomic replacement, and that the engine's transforms leave it behind.
#include "core/engine/fft_wisdom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/engine/real_fft.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FftWisdom, LivesInTheUsersCacheFolder) {
  const struct {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: no folder
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/korvane"},
      {nullptr, "/home/u", "/home/u/.cache/korvane"},
      {"", "/home/u", "/home/u/.cache/korvane"},
      {"relative/cache", "/home/u", "/home/u/.cache/korvane"},  // not absolute: ignored
      {nullptr, nullptr, nullptr},
      {nullptr, "relative", nullptr},
  };
  for (const auto& c : cases) {
    const auto dir = fft_wisdom_dir(c.xdg, c.home);
    if (!c.want) {
      EXPECT_FALSE(dir) << (c.home ? c.home : "(no HOME)");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), c.want);
    }
  }
  EXPECT_NE(fft_wisdom_file("/c", FftPrecision::kFloat),
            fft_wisdom_file("/c", FftPrecision::kDouble));
}

TEST(FftWisdom, OnlyAnIntactFileOfThisFftwIsRead) {
  const std::string body =
      "(fftw-3.3.10 fftw_wisdom\n  (fftw_codelet_r2cf_32 0 #x1040 #x1040 #x0 #x1 #x2 #x3)\n)\n";
  const std::string text = fft_wisdom_file_text("fftw-3.3.10", body);
  ASSERT_EQ(fft_wisdom_from_file_text(text, "fftw-3.3.10"), body);

  std::string flipped = text;
  flipped[text.size() - 5] ^= 1;
  std::string header_only = text.substr(0, text.find("(fftw"));
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"cut short", text.substr(0, text.size() - 3)},
      {"one bit changed", flipped},
      {"grown", text + "x"},
      {"header only", header_only},
      {"empty", ""},
      {"plain FFTW wisdom", body},
      {"garbage", std::string("\x00\xff korvane fftw wisdom 1\n", 25)},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(fft_wisdom_from_file_text(b.text, "fftw-3.3.10")) << b.what;
  }
  EXPECT_FALSE(fft_wisdom_from_file_text(text, "fftw-3.3.9")) << "another FFTW";
}

TEST(FftWisdom, FilesAreReplacedWholeAndMissingOnesReadAsNone) {
  test::TempDir dir;
  const fs::path file = dir / "sub" / "fftw-wisdom-float";
  EXPECT_FALSE(read_fft_wisdom_file(file, "v1"));
  ASSERT_TRUE(write_fft_wisdom_file(file, "v1", "first"));
  EXPECT_EQ(read_fft_wisdom_file(file, "v1"), "first");
  ASSERT_TRUE(write_fft_wisdom_file(file, "v1", "second, longer"));
  EXPECT_EQ(read_fft_wisdom_file(file, "v1"), "second, longer");
  EXPECT_FALSE(read_fft_wisdom_file(file, "v2"));
  // No temporary file is left next to it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "fftw-wisdom-float");
  }
  EXPECT_EQ(entries, 1);
  // A folder that cannot be made: the write fails and says so.
  test::write_file(dir / "blocker", "a file, not a folder");
  EXPECT_FALSE(write_fft_wisdom_file(dir / "blocker" / "fftw-wisdom-float", "v1", "x"));
}

TEST(FftWisdom, OnlyANewLineIsNewWisdom) {
  const std::string known = "(fftw-3 fftw_wisdom #x1\n  (a 0 #x1)\n  (b 0 #x2)\n)\n";
  const struct {
    const char* now;
    bool adds;
  } cases[] = {
      {"(fftw-3 fftw_wisdom #x1\n  (a 0 #x1)\n  (b 0 #x2)\n)\n", false},
      {"(fftw-3 fftw_wisdom #x1\n  (b 0 #x2)\n  (a 0 #x1)\n)\n", false},  // reordered
      {"(fftw-3 fftw_wisdom #x1\n  (b 0 #x2)\n)\n", false},               // fewer
      {"(fftw-3 fftw_wisdom #x1\n  (a 0 #x1)\n  (c 0 #x3)\n  (b 0 #x2)\n)\n", true},
      {"(fftw-3 fftw_wisdom #x1\n  (a 0 #x1)\n  (b 0 #x9)\n)\n", true},
      {"(fftw-4 fftw_wisdom #x1\n  (a 0 #x1)\n  (b 0 #x2)\n)\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fft_wisdom_adds(known, c.now), c.adds) << c.now;
  EXPECT_TRUE(fft_wisdom_adds("", known));
  EXPECT_FALSE(fft_wisdom_adds(known, ""));
}

TEST(FftWisdom, PlanningLeavesTheWisdomInTheCacheFolder) {
  // The tests run with a private HOME (see tests/CMakeLists.txt) and no XDG_CACHE_HOME.
  const auto dir = fft_wisdom_dir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
  ASSERT_TRUE(dir);
  // A length no other part of the program plans, so this process's wisdom grows here.
  { RealFft<double> fft(1000, FftDirections::kForward); }
  { RealFft<float> fft(1000, FftDirections::kInverse); }
  for (const FftPrecision p : {FftPrecision::kFloat, FftPrecision::kDouble}) {
    const std::string text = test::read_file(fft_wisdom_file(*dir, p));
    EXPECT_EQ(text.rfind("korvane fftw wisdom 1\n", 0), 0u) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace korvane
