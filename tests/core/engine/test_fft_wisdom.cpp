// The FFT wisdom cache: where it lives, the file's checks (anything but an intact file of this
// FFTW is ignored), atomic replacement, that the engine's transforms leave it behind, and that a
// planted file is never imported from where others could have put it, nor twice when it killed
// the import.
#include "core/analysis/fft_wisdom.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/real_fft.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FftWisdom, LivesInTheUsersCacheFolder) {
#ifdef _WIN32
  const struct {
    const wchar_t* local_app_data;
    const char* want;  // nullptr: no folder
  } windows_cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\KORVANE\\cache"},
      {L"", nullptr},
      {nullptr, nullptr},
      {L"relative\\cache", nullptr},
      {L"\\no-drive", nullptr},
  };
  for (const auto& c : windows_cases) {
    const auto dir = fft_wisdom_dir(c.local_app_data);
    if (!c.want) {
      EXPECT_FALSE(dir) << (c.local_app_data ? fs::path(c.local_app_data).string() : "(none)");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), c.want);
    }
  }
  EXPECT_NE(fft_wisdom_file("C:\\c", FftPrecision::kFloat),
            fft_wisdom_file("C:\\c", FftPrecision::kDouble));
#else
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
#endif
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
  // The tests run with a private HOME and no XDG_CACHE_HOME, on Windows with a private
  // LOCALAPPDATA (see tests/CMakeLists.txt).
  const auto dir = fft_wisdom_default_dir();
  ASSERT_TRUE(dir);
#ifdef _WIN32
  EXPECT_EQ(dir, fft_wisdom_dir(fs::path(test::env_or("LOCALAPPDATA", "")).c_str()));
#endif
  // A length no other part of the program plans, so this process's wisdom grows here.
  { RealFft<double> fft(1000, FftDirections::kForward); }
  { RealFft<float> fft(1000, FftDirections::kInverse); }
  for (const FftPrecision p : {FftPrecision::kFloat, FftPrecision::kDouble}) {
    const std::string text = test::read_file(fft_wisdom_file(*dir, p));
    EXPECT_EQ(text.rfind("korvane fftw wisdom 1\n", 0), 0u) << text.substr(0, 40);
  }
}

// A cache file with FFTW's own float preamble (the planner's configuration hash, so the import
// gets past it) and one entry whose flags do not fit FFTW's fields, which FFTW's import asserts on.
std::string hostile_float_body() {
  float* in = fftwf_alloc_real(64);
  fftwf_complex* out = fftwf_alloc_complex(33);
  fftwf_destroy_plan(fftwf_plan_dft_r2c_1d(64, in, out, FFTW_ESTIMATE));
  fftwf_free(in);
  fftwf_free(out);
  char* exported = fftwf_export_wisdom_to_string();
  const std::string text(exported);
  std::free(exported);
  return text.substr(0, text.find('\n') + 1) +
         "  (fftwf_codelet_r2cf_2 2 #x80000000 #x80000000 #x0 #x1 #x2 #x3 #x4)\n)\n";
}

TEST(FftWisdom, ACacheIsReadOnlyFromAFolderAndAFileOfTheUsersOwnThatNoOneElseMayWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the cache in the user's own profile and checks no owner or mode "
                  "bits there (fft_wisdom_path_trusted)";
#else
  const bool root = ::geteuid() == 0;  // only root can give a file to another user
  constexpr uid_t OTHER_UID = 65534;
  const struct {
    const char* what;
    ::mode_t dir_mode, file_mode;
    bool dir_foreign, file_foreign, file_is_link;
    bool read;
  } cases[] = {
      {"the user's own, closed to others", 0700, 0600, false, false, false, true},
      {"readable by all", 0755, 0644, false, false, false, true},
      {"file writable by others", 0700, 0602, false, false, false, false},
      {"file writable by the group", 0700, 0620, false, false, false, false},
      {"folder writable by others", 0703, 0600, false, false, false, false},
      {"folder writable by the group", 0770, 0600, false, false, false, false},
      {"file of another user", 0700, 0600, false, true, false, false},
      {"folder of another user", 0755, 0644, true, false, false, false},
      {"file a link to a good file", 0700, 0600, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.dir_foreign || c.file_foreign) && !root) {
      std::printf("skipped without root: %s\n", c.what);
      continue;
    }
    test::TempDir tmp;
    const fs::path dir = tmp / "korvane";
    const fs::path file = fft_wisdom_file(dir, FftPrecision::kFloat);
    ASSERT_TRUE(write_fft_wisdom_file(file, "v1", "wisdom"));
    if (c.file_is_link) {
      const fs::path good = dir / "elsewhere";
      fs::rename(file, good);
      fs::create_symlink(good, file);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    if (c.file_foreign) {
      ASSERT_EQ(::lchown(file.c_str(), OTHER_UID, OTHER_UID), 0);
    }
    if (c.dir_foreign) {
      ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0);
    }

    int imports = 0;
    const auto loaded = load_fft_wisdom_file(file, "v1", [&](const std::string& w) {
      ++imports;
      return w == "wisdom";
    });
    EXPECT_EQ(imports, c.read ? 1 : 0);
    EXPECT_EQ(loaded.has_value(), c.read);
    EXPECT_FALSE(fs::exists(fft_wisdom_import_marker(file)));

    // The next save: a file in a folder of the user's own is replaced by one nobody else may
    // write (the folder closed to others first); a folder of someone else's is left alone.
    EXPECT_EQ(write_fft_wisdom_file(file, "v1", "fresh"), !c.dir_foreign);
    if (!c.dir_foreign) {
      EXPECT_TRUE(fft_wisdom_path_trusted(dir, true));
      EXPECT_TRUE(fft_wisdom_path_trusted(file, false));
      EXPECT_EQ(load_fft_wisdom_file(file, "v1", [](const std::string&) { return true; }), "fresh");
    }
    // So that the folder can go; where it cannot, the removal says so.
    [[maybe_unused]] const int back = ::chown(dir.c_str(), ::geteuid(), ::getegid());
  }
#endif
}

// A planted file (intact header and checksum, a body FFTW's import asserts on) at the first
// planning of a START, each START a process of its own: the cache of the user's own aborts the
// first and is dropped by the next; one in a folder or file that others could have written is
// never imported.
TEST(FftWisdom, APlantedFileAbortsAtMostOneStart) {
  // Each child a new process that runs this test again up to its statement, so that its first
  // planning reads the cache; it finds the parent's folder through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* BASE_VAR = "KORVANE_TEST_WISDOM_BASE";
  std::optional<test::TempDir> own;
  const bool parent = std::getenv(BASE_VAR) == nullptr;
  if (parent) {
    own.emplace();
    test::set_env(BASE_VAR, own->path().string().c_str());
  }
  const fs::path base = test::env_or(BASE_VAR, "");
  const auto plant = [&](const std::string& name, int dir_mode, bool foreign_file) {
    const fs::path cache = base / name;
    if (parent) {
      const fs::path file = fft_wisdom_file(test::wisdom_dir_in(cache), FftPrecision::kFloat);
      fs::create_directories(file.parent_path());
      test::write_file(file, fft_wisdom_file_text(fftwf_version, hostile_float_body()));
#ifndef _WIN32
      ::chmod(file.c_str(), 0644);
      ::chmod(file.parent_path().c_str(), static_cast<::mode_t>(dir_mode));
      if (foreign_file && ::chown(file.c_str(), 65534, 65534) != 0) return false;
#else
      (void)dir_mode;
      (void)foreign_file;
#endif
    }
    test::set_env(test::CACHE_HOME_VAR, cache.string().c_str());
    return true;
  };
  const auto start = [] { RealFft<float> fft(1000, FftDirections::kForward); };

  ASSERT_TRUE(plant("own", 0755, false));
  EXPECT_DEATH(start(), "assertion failed");
  EXPECT_EXIT((start(), std::exit(0)), testing::ExitedWithCode(0), "") << "the second START";
  EXPECT_EXIT((start(), std::exit(0)), testing::ExitedWithCode(0), "") << "the third START";

#ifndef _WIN32
  // Windows checks no owner or mode bits (the cache lies in the user's own profile), so these
  // two have no counterpart there.
  ASSERT_TRUE(plant("open folder", 0777, false));
  EXPECT_EXIT((start(), std::exit(0)), testing::ExitedWithCode(0), "");
  ::chmod((base / "open folder" / "korvane").c_str(), 0755);

  if (plant("foreign file", 0755, true)) {
    EXPECT_EXIT((start(), std::exit(0)), testing::ExitedWithCode(0), "");
  } else {
    std::printf("skipped without root: a file of another user\n");
  }
#endif
  if (parent) test::set_env(BASE_VAR, nullptr);
}

}  // namespace
}  // namespace korvane
