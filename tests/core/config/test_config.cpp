// The settings record and its file: exact text, what survives a load and a save, damaged and
// partial files, the start-up move of an old file, and saves that fail without harm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_TEST_SANITIZED 1
#endif
#endif

namespace korvane {
namespace {

#if defined(NDEBUG) && !defined(KORVANE_TEST_SANITIZED)
constexpr bool OPTIMISED_BUILD = true;
#else
constexpr bool OPTIMISED_BUILD = false;
#endif

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// `text` with the settings file's line breaks: the system's own (CR LF on Windows).
std::string file_lines(std::string_view text) {
#ifdef _WIN32
  std::string out;
  for (const char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return out;
#else
  return std::string(text);
#endif
}

const std::string DEFAULT_TEXT = file_lines(R"({
  "audio_device_index": null,
  "audio_device_name": "",
  "audio_loopback": false,
  "autostart": false,
  "buffer_size": 512,
  "hop_size": 256,
  "smoothing": 5,
  "multiplier_override_secs": 0.0,
  "tap_override_secs": 4.0,
  "lock_override_secs": 0.0,
  "auto_lock_confidence": 0.0,
  "preset": "Auto",
  "presets": {
    "Auto": {
      "min_bpm": 60,
      "max_bpm": 200,
      "prior_bpm": 120,
      "div2_gate": 90,
      "mul2_gate": 155
    },
    "Rock / Live": {
      "min_bpm": 65,
      "max_bpm": 155,
      "prior_bpm": 100,
      "div2_gate": 95,
      "mul2_gate": 128
    },
    "Ballad / Slow": {
      "min_bpm": 50,
      "max_bpm": 105,
      "prior_bpm": 72,
      "div2_gate": 60,
      "mul2_gate": 105
    },
    "Dance / House": {
      "min_bpm": 115,
      "max_bpm": 145,
      "prior_bpm": 126,
      "div2_gate": 80,
      "mul2_gate": 155
    },
    "Hip-Hop / R&B": {
      "min_bpm": 70,
      "max_bpm": 115,
      "prior_bpm": 90,
      "div2_gate": 80,
      "mul2_gate": 115
    },
    "Techno / D&B": {
      "min_bpm": 130,
      "max_bpm": 185,
      "prior_bpm": 158,
      "div2_gate": 90,
      "mul2_gate": 185
    },
    "Latin": {
      "min_bpm": 85,
      "max_bpm": 125,
      "prior_bpm": 100,
      "div2_gate": 90,
      "mul2_gate": 128
    }
  },
  "min_bpm": 60.0,
  "max_bpm": 200.0,
  "prior_bpm": 120.0,
  "mul2_gate": 155.0,
  "div2_gate": 90.0,
  "targets": [
    {
      "name": "",
      "ip": "127.0.0.1",
      "port": 8000,
      "bpm_path": "/bpm",
      "beat_path": "/beat",
      "send_bpm": true,
      "send_beat": true,
      "send_resync": true,
      "resync_path": "/resync",
      "enabled": true,
      "protocol": "udp",
      "bpm_normalize": false,
      "bpm_norm_min": 20.0,
      "bpm_norm_max": 500.0
    }
  ]
})");

// The default text with one line replaced, for files that differ from the defaults in one field.
std::string default_text_with(const std::string& line, const std::string& replacement) {
  std::string text = DEFAULT_TEXT;
  const std::size_t at = text.find(line);
  if (at == std::string::npos) throw std::logic_error("no line " + line);
  text.replace(at, line.size(), replacement);
  return text;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A home folder of its own with the settings folder already made, as after start-up.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(paths.cfg_dir); }

  // Writes `text` as the settings file, loads it and saves the record back.
  std::string load_and_save(const std::string& text) {
    write_file(paths.config_file, text);
    save_config(load_config(paths), paths);
    return read_file(paths.config_file);
  }

  TempDir home;
  ConfigPaths paths = config_paths_for_home(home.path());
};

TEST_F(ConfigFile, DefaultRecordWritesTheExactDefaultText) {
  EXPECT_EQ(config_text(Config{}), DEFAULT_TEXT);

  // No file: the defaults, and the first save creates exactly that text.
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);
  save_config(load_config(paths), paths);
  EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);
}

TEST_F(ConfigFile, DefaultsAreFreshCopies) {
  Config edited;
  edited.presets.find("Auto")->as_object().set("min_bpm", Number::whole(1));
  edited.targets.front().as_object().set("port", Number::whole(9));
  EXPECT_EQ(DEFAULT_PRESETS().find("Auto")->as_object().get_number("min_bpm"), Number::whole(60));
  EXPECT_EQ(config_text(Config{}), DEFAULT_TEXT);

  const json::Object target = OscTarget::defaults();
  ASSERT_EQ(target.size(), 14u);
  EXPECT_EQ(target.members().front().first, OscTarget::NAME);
  EXPECT_EQ(target.members().back().first, OscTarget::BPM_NORM_MAX);
}

TEST_F(ConfigFile, NumberKindsAndUnknownKeysSurvive) {
  const std::string saved = load_and_save(R"({
    "legacy_option": 3,
    "min_bpm": 60, "max_bpm": 200.0, "hop_size": 128, "smoothing": 8.0,
    "audio_device_index": -1, "tap_override_secs": 1e-05, "lock_override_secs": 1E2,
    "buffer_size": 99999999999999999999999,
    "presets": {"Mine": {"mul2_gate": 150.5, "min_bpm": 70, "note": "x"}, "Auto": {}},
    "targets": [{"port": 9000, "future": [1, {"a": null}], "name": "Desk"}]
  })");
  const std::string expected = file_lines(R"({
  "audio_device_index": -1,
  "audio_device_name": "",
  "audio_loopback": false,
  "autostart": false,
  "buffer_size": 99999999999999999999999,
  "hop_size": 128,
  "smoothing": 8.0,
  "multiplier_override_secs": 0.0,
  "tap_override_secs": 1e-05,
  "lock_override_secs": 100.0,
  "auto_lock_confidence": 0.0,
  "preset": "Auto",
  "presets": {
    "Mine": {
      "mul2_gate": 150.5,
      "min_bpm": 70,
      "note": "x"
    },
    "Auto": {}
  },
  "min_bpm": 60,
  "max_bpm": 200.0,
  "prior_bpm": 120.0,
  "mul2_gate": 155.0,
  "div2_gate": 90.0,
  "targets": [
    {
      "port": 9000,
      "future": [
        1,
        {
          "a": null
        }
      ],
      "name": "Desk"
    }
  ]
})");
  EXPECT_EQ(saved, expected);
  // A second round changes nothing.
  EXPECT_EQ(load_and_save(saved), expected);
}

TEST_F(ConfigFile, PartialFilesAndTargets) {
  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"smoothing": 12})", default_text_with("\"smoothing\": 5,", "\"smoothing\": 12,")},
      {R"({"autostart": true, "autostart": false, "preset": "Latin"})",
       default_text_with("\"preset\": \"Auto\",", "\"preset\": \"Latin\",")},
      {"{}", DEFAULT_TEXT},
      // An empty list means no targets; a missing one means the default target.
      {R"({"targets": []})", DEFAULT_TEXT.substr(0, DEFAULT_TEXT.find("\"targets\": [")) +
                                 file_lines("\"targets\": []\n}")},
      {R"({"audio_device_index": 3, "audio_device_index": null})", DEFAULT_TEXT},
  };
  for (const auto& c : cases) EXPECT_EQ(load_and_save(c.file), c.expected) << c.file;
}

TEST_F(ConfigFile, LinkEnabledIsWrittenAfterTheTargetsOnlyWhenTheFileHasIt) {
  const std::string end = file_lines("  ]\n}");
  const auto with_link = [&](const std::string& value) {
    std::string text = DEFAULT_TEXT;
    text.replace(text.rfind(end), end.size(),
                 file_lines("  ],\n  \"link_enabled\": " + value + "\n}"));
    return text;
  };
  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"link_enabled": true})", with_link("true")},
      {R"({"link_enabled": false})", with_link("false")},  // kept, though it is the default
      {R"({"link_enabled": true, "smoothing": 5})", with_link("true")},
      {R"({"link_enabled": "yes"})", DEFAULT_TEXT},  // wrong kind: the default, absent
      {R"({"link_enabled": null})", DEFAULT_TEXT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_and_save(c.file), c.expected) << c.file;
    EXPECT_EQ(load_and_save(c.expected), c.expected) << c.file;
  }
  EXPECT_EQ(load_config(paths).link_enabled, std::nullopt);
}

TEST_F(ConfigFile, BeatClockIsKeptAsTheFileHasItAndReadAsPreciseOnlyWhenItSaysSo) {
  const std::string end = file_lines("  ]\n}");
  const auto with_clock = [&](const std::string& value) {
    std::string text = DEFAULT_TEXT;
    text.replace(text.rfind(end), end.size(),
                 file_lines("  ],\n  \"beat_clock\": " + value + "\n}"));
    return text;
  };
  struct Case {
    const char* file;
    std::string expected;
    bool precise;
  };
  const Case cases[] = {
      {R"({"beat_clock": "precise"})", with_clock("\"precise\""), true},
      {R"({"beat_clock": "standard"})", with_clock("\"standard\""), false},
      {R"({"beat_clock": "Precise"})", with_clock("\"Precise\""), false},  // kept, not read
      {R"({"beat_clock": true})", DEFAULT_TEXT, false},  // wrong kind: absent
      {R"({})", DEFAULT_TEXT, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_and_save(c.file), c.expected) << c.file;
    EXPECT_EQ(load_and_save(c.expected), c.expected) << c.file;
    EXPECT_EQ(precise_beat_clock(load_config(paths)), c.precise) << c.file;
  }
}

TEST_F(ConfigFile, DamagedFilesGiveTheDefaults) {
  const std::string cases[] = {
      "",
      "not json",
      "{\"smoothing\": 8",
      "{\"smoothing\": 8,}",
      "\xEF\xBB\xBF{\"smoothing\": 8}",
      "[{\"smoothing\": 8}]",
      "\"text\"",
      "null",
      "{\"audio_device_name\": \"\xC3\x28\"}",
      "{\"smoothing\": 8} trailing",
  };
  for (const auto& text : cases) {
    write_file(paths.config_file, text);
    EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT) << text;
    // Reading never repairs or touches the file.
    EXPECT_EQ(read_file(paths.config_file), text);
  }

  fs::remove(paths.config_file);
  fs::create_directory(paths.config_file);
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);

#ifndef _WIN32
  // A FIFO with no writer would block a plain open for ever. (Windows has no FIFO in the file
  // system: its pipes live in a namespace of their own.)
  fs::remove(paths.config_file);
  ASSERT_EQ(::mkfifo(paths.config_file.c_str(), 0600), 0);
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);
#endif
}

// A file that exists but cannot be used gives the defaults; a copy of it is made before any
// save can overwrite it.
TEST_F(ConfigFile, UnusableFilesAreKeptBesideTheSettings) {
  std::string too_deep;
  for (int i = 0; i < json::MAX_DEPTH; ++i) too_deep += "{\"k\":";
  too_deep += "[]" + std::string(json::MAX_DEPTH, '}');
  const std::string cases[] = {
      "",
      "{\"smoothing\": 8,}",                   // a slip in a hand edit
      "{\"audio_device_name\": \"Caf\xE9\"}",  // é in a legacy encoding
      too_deep,
      "\xEF\xBB\xBF{\"smoothing\": 8}",
      // Valid JSON, but no object: the defaults as well.
      "[{\"smoothing\": 8}]",
      "null",
  };
  const fs::path bad = paths.cfg_dir / "korvane.json.bad";
  EXPECT_EQ(bad_file_path(paths.config_file), bad);
  write_file(bad, "an older copy, replaced");
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    write_file(paths.config_file, text);
    LoadReport report;
    EXPECT_EQ(config_text(load_config(paths, &report)), DEFAULT_TEXT);
    EXPECT_EQ(report.state, LoadReport::FileState::kUnusable);
    EXPECT_EQ(report.kept_as, bad);
    EXPECT_FALSE(report.problem.empty());
    EXPECT_EQ(report.status_text(),
              "Settings file unreadable \u2014 kept as korvane.json.bad; defaults in use");
    EXPECT_EQ(read_file(bad), text);
    EXPECT_EQ(read_file(paths.config_file), text);

    save_config(Config{}, paths);
    EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
    EXPECT_EQ(read_file(bad), text);
    EXPECT_EQ(entries(paths.cfg_dir), (std::set<std::string>{"korvane.json", "korvane.json.bad"}));
  }

  // A file that is used, even one that sets nothing, or no file at all: no copy, no message.
  struct Usable {
    const char* file;  // nullptr: no file
    LoadReport::FileState state;
  };
  const Usable usable[] = {{"{}", LoadReport::FileState::kUsed},
                           {R"({"legacy": 1, "smoothing": "8"})", LoadReport::FileState::kUsed},
                           {nullptr, LoadReport::FileState::kNone}};
  write_file(bad, "an older copy, kept");
  for (const auto& u : usable) {
    SCOPED_TRACE(u.file ? u.file : "no file");
    fs::remove(paths.config_file);
    if (u.file) write_file(paths.config_file, u.file);
    LoadReport report;
    load_config(paths, &report);
    EXPECT_EQ(report.state, u.state);
    EXPECT_EQ(report.status_text(), "");
    EXPECT_EQ(read_file(bad), "an older copy, kept");
  }
}

TEST_F(ConfigFile, AnUnusableFileThatCannotBeKeptIsNotOverwritten) {
  const std::string text = "{\"smoothing\": 8,}";
  write_file(paths.config_file, text);
  // A folder with something in it, where the copy should go, cannot be replaced.
  const fs::path bad = paths.cfg_dir / "korvane.json.bad";
  fs::create_directories(bad / "inside");
  LoadReport report;
  EXPECT_EQ(config_text(load_config(paths, &report)), DEFAULT_TEXT);
  EXPECT_TRUE(report.unusable());
  EXPECT_FALSE(report.kept());
  EXPECT_FALSE(report.keep_error.empty());
  EXPECT_EQ(report.status_text(),
            "Settings file unreadable \u2014 cannot keep it as korvane.json.bad, so it is not "
            "overwritten; defaults in use");

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      save_config(Config{}, paths);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(paths.config_file.string()), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(paths.config_file), text);
    EXPECT_EQ(entries(paths.cfg_dir), (std::set<std::string>{"korvane.json", "korvane.json.bad"}));
  }

  // Once a copy can be made, the next save makes it first.
  fs::remove_all(bad);
  save_config(Config{}, paths);
  EXPECT_EQ(read_file(bad), text);
  EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
}

#ifdef __linux__
// Root reads every file through two capabilities; while this lives, the calling thread (only it:
// capabilities are per thread) goes without them and meets the permission bits as any owner
// would. Nothing changes for a process that lacks them anyway.
class NoReadOverride {
 public:
  NoReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset failed");
  }
  ~NoReadOverride() { ::syscall(SYS_capset, &header_, saved_); }
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};
#endif

TEST_F(ConfigFile, AnUnreadableFileIsKeptUnderASecondName) {
#ifdef _WIN32
  GTEST_SKIP() << "no permission bits make a file unreadable to its owner on Windows (only the "
                  "read-only attribute)";
#else
#ifdef __linux__
  std::optional<NoReadOverride> as_owner;
  if (::geteuid() == 0) as_owner.emplace();
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  const std::string text = default_text_with("\"smoothing\": 5,", "\"smoothing\": 3,");
  write_file(paths.config_file, text);
  fs::permissions(paths.config_file, fs::perms::none);
  LoadReport report;
  EXPECT_EQ(config_text(load_config(paths, &report)), DEFAULT_TEXT);
  EXPECT_TRUE(report.kept()) << report.keep_error;
  save_config(Config{}, paths);
  // The new file can be read at the next start; the old one is still there.
  EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
  fs::permissions(report.kept_as, fs::perms::owner_read);
  EXPECT_EQ(read_file(report.kept_as), text);
#endif
}

// Nesting that a hand edit or another tool can produce loads and survives a save.
TEST_F(ConfigFile, DeeplyNestedValuesLoad) {
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  write_file(paths.config_file,
             default_text_with("\"port\": 8000,", "\"port\": 8001,\n\"deep\": " + deep + ","));
  const Config cfg = load_config(paths);
  ASSERT_EQ(cfg.targets.size(), 1u);
  const json::Object& target = cfg.targets[0].as_object();
  EXPECT_EQ(target.get_number(OscTarget::PORT), Number::whole(8001));
  EXPECT_TRUE(target.contains("deep"));
  save_config(cfg, paths);
  EXPECT_EQ(config_text(load_config(paths)), config_text(cfg));
}

// A target with many keys (1.7 MB) took 16 s to load on the UI thread before the window
// appeared; Python reads the same file in 0.05 s.
TEST_F(ConfigFile, ATargetWithManyKeysLoadsInLinearTime) {
  std::string text = R"({"smoothing": 8, "targets": [{"name": "Desk", "k00000": -1)";
  for (int i = 0; i < 100000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    text += std::string(", \"") + key + "\": " + std::to_string(i);
  }
  text += "}]}";
  ASSERT_GT(text.size(), 1600000u);
  write_file(paths.config_file, text);

  const auto start = std::chrono::steady_clock::now();
  const Config cfg = load_config(paths);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(cfg.smoothing, Number::whole(8));
  ASSERT_EQ(cfg.targets.size(), 1u);
  const json::Object& target = cfg.targets[0].as_object();
  ASSERT_EQ(target.size(), 100001u);
  // The repeated key keeps its first place and its last value.
  EXPECT_EQ(target.members()[1], json::Object::Member("k00000", Number::whole(0)));
  EXPECT_EQ(target.members().back().first, "k99999");
  // 0.07 s now, 0.9 s with the sanitizers.
  EXPECT_LT(secs, OPTIMISED_BUILD ? 3.0 : 15.0);
}

TEST_F(ConfigFile, ValuesOfTheWrongKindKeepTheirDefaults) {
  EXPECT_EQ(load_and_save(R"({
    "audio_device_index": "3", "audio_device_name": 5, "audio_loopback": 1,
    "autostart": "yes", "buffer_size": "1024", "hop_size": [], "smoothing": {},
    "multiplier_override_secs": null, "tap_override_secs": true, "preset": ["Auto"],
    "presets": [], "min_bpm": "60", "targets": {"name": "x"}
  })"),
            DEFAULT_TEXT);

  // Inside presets and targets values stay as stored; their readers check them.
  const std::string saved = load_and_save(R"({
    "audio_device_index": 2.0, "buffer_size": 1024.5,
    "presets": {"Odd": "fast", "Auto": {"min_bpm": "60"}},
    "targets": ["x", 5, {"port": "8000", "enabled": 1}]
  })");
  const Config cfg = load_config(paths);
  ASSERT_TRUE(cfg.audio_device_index.has_value());
  EXPECT_TRUE(cfg.audio_device_index->is_float());
  EXPECT_EQ(cfg.buffer_size, Number::real(1024.5));
  EXPECT_TRUE(cfg.presets.find("Odd")->is_string());
  ASSERT_EQ(cfg.targets.size(), 3u);
  EXPECT_EQ(cfg.targets[0].as_string(), "x");
  const json::Object& t = cfg.targets[2].as_object();
  EXPECT_EQ(t.get_number(OscTarget::PORT), std::nullopt);
  EXPECT_TRUE(t.get_bool(OscTarget::ENABLED, true));
  EXPECT_NE(
      saved.find(file_lines("\"targets\": [\n    \"x\",\n    5,\n    {\n      \"port\": \"8000\",\n"
                            "      \"enabled\": 1\n    }\n  ]\n}")),
      std::string::npos)
      << saved;
}

TEST_F(ConfigFile, NonAsciiNamesAreEscapedAndReadBackUnchanged) {
  Config cfg;
  const std::string name = "Caf\xC3\xA9 \xF0\x9F\x8E\xB5 \"Main\"";  // é, U+1F3B5
  cfg.targets.front().as_object().set(OscTarget::NAME, name);
  cfg.audio_device_name = "Line \xE2\x80\x93 In";  // en dash
  save_config(cfg, paths);

  const std::string text = read_file(paths.config_file);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_NE(text.find(R"("name": "Caf\u00e9 \ud83c\udfb5 \"Main\"")"), std::string::npos);
  EXPECT_NE(text.find(R"("audio_device_name": "Line \u2013 In")"), std::string::npos);

  const Config back = load_config(paths);
  EXPECT_EQ(back.targets.front().as_object().get_string(OscTarget::NAME, ""), name);
  EXPECT_EQ(back.audio_device_name, cfg.audio_device_name);
}

TEST_F(ConfigFile, SmallSecondsAreWrittenInExponentForm) {
  Config cfg;
  cfg.tap_override_secs = Number::real(1e-05);
  cfg.auto_lock_confidence = Number::real(0.53);
  const std::string text = config_text(cfg);
  EXPECT_NE(text.find("\"tap_override_secs\": 1e-05,"), std::string::npos);
  EXPECT_NE(text.find("\"auto_lock_confidence\": 0.53,"), std::string::npos);
}

TEST(ConfigPathsTest, LayoutUnderHome) {
  const ConfigPaths p = config_paths_for_home(fs::path("h"));
#ifdef _WIN32
  EXPECT_EQ(p.cfg_dir, fs::path("h") / "KORVANE");
  // The settings go to APPDATA, here the test run's own (see tests/CMakeLists.txt).
  const std::string appdata = test::env_or("APPDATA", "");
  ASSERT_FALSE(appdata.empty());
  EXPECT_EQ(default_config_paths().config_file, fs::path(appdata) / "KORVANE" / "korvane.json");
#else
  EXPECT_EQ(p.cfg_dir, fs::path("h") / ".config" / "KORVANE");
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(default_config_paths().config_file, config_paths_for_home(home).config_file);
  }
#endif
  EXPECT_EQ(p.config_file, p.cfg_dir / "korvane.json");
  EXPECT_EQ(p.old_config, fs::path("h") / ".korvane.json");
}

TEST(StartupActions, MoveTheOldFileOnlyWhenNoSettingsFileExists) {
  const std::string old_text = default_text_with("\"smoothing\": 5,", "\"smoothing\": 3,");
  const std::string new_text = default_text_with("\"smoothing\": 5,", "\"smoothing\": 8,");
  for (const bool settings_file_exists : {false, true}) {
    SCOPED_TRACE(settings_file_exists ? "both present" : "only the old file");
    TempDir home;
    const ConfigPaths paths = config_paths_for_home(home.path());
    write_file(paths.old_config, old_text);
    if (settings_file_exists) {
      fs::create_directories(paths.cfg_dir);
      write_file(paths.config_file, new_text);
    }
    run_startup_actions(paths);
    EXPECT_TRUE(fs::is_directory(paths.cfg_dir));
    const Config cfg = load_config(paths);
    if (settings_file_exists) {
      EXPECT_EQ(cfg.smoothing, Number::whole(8));
      EXPECT_EQ(read_file(paths.old_config), old_text);
    } else {
      EXPECT_EQ(cfg.smoothing, Number::whole(3));
      EXPECT_FALSE(fs::exists(paths.old_config));
      EXPECT_EQ(read_file(paths.config_file), old_text);
    }
    // Running them again (the next start) changes nothing.
    run_startup_actions(paths);
    EXPECT_EQ(config_text(load_config(paths)), config_text(cfg));
  }
}

TEST(StartupActions, FailuresAreSwallowed) {
  TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  // A file where the settings folder should be (on Windows it lies in the home folder itself).
#ifdef _WIN32
  write_file(paths.cfg_dir, "a file where the folder should be");
#else
  write_file(home / ".config", "a file where the folder should be");
#endif
  write_file(paths.old_config, "{\"smoothing\": 3}");
  EXPECT_NO_THROW(run_startup_actions(paths));
  EXPECT_EQ(read_file(paths.old_config), "{\"smoothing\": 3}");
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);
}

TEST_F(ConfigFile, SaveReplacesTheFileInOneStep) {
  const std::string old_text = default_text_with("\"smoothing\": 5,", "\"smoothing\": 3,");
  write_file(paths.config_file, old_text);
  // A second name for the old file keeps the old contents: the new text goes to a new file
  // that is renamed into place, never into the old file.
  fs::create_hard_link(paths.config_file, home / "old-link");
  save_config(Config{}, paths);
  EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
  EXPECT_EQ(read_file(home / "old-link"), old_text);
  EXPECT_EQ(entries(paths.cfg_dir), std::set<std::string>{"korvane.json"});
#ifndef _WIN32
  // The old file's permissions carry over.
  fs::permissions(paths.config_file, fs::perms::owner_read | fs::perms::owner_write);
  save_config(Config{}, paths);
  EXPECT_EQ(fs::status(paths.config_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Never so far that the owner could not read the settings back at the next start.
  fs::permissions(paths.config_file, fs::perms::group_read);
  save_config(Config{}, paths);
  EXPECT_EQ(fs::status(paths.config_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(ConfigFile, FailedSavesThrowAndLeaveEverythingAsItWas) {
  // The settings path is a folder holding a file.
  fs::create_directory(paths.config_file);
  write_file(paths.config_file / "inside", "keep me");
  try {
    save_config(Config{}, paths);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(paths.config_file.string()), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read_file(paths.config_file / "inside"), "keep me");
  EXPECT_EQ(entries(paths.cfg_dir), std::set<std::string>{"korvane.json"});

  // The settings folder is a file.
  TempDir other;
  const ConfigPaths blocked = config_paths_for_home(other.path());
  fs::create_directories(blocked.cfg_dir.parent_path());
  write_file(blocked.cfg_dir, "not a folder");
  EXPECT_THROW(save_config(Config{}, blocked), std::runtime_error);
  EXPECT_EQ(read_file(blocked.cfg_dir), "not a folder");
  EXPECT_EQ(entries(blocked.cfg_dir.parent_path()), std::set<std::string>{"KORVANE"});
}

// Windows makes symbolic links only with a privilege or in developer mode: why none can be made
// in `dir`, or nothing when they can.
std::optional<std::string> no_symbolic_links(const fs::path& dir) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_symlink("probe-target", dir / "probe-link", ec);
  if (ec) return ec.message();
  fs::remove(dir / "probe-link", ec);
#else
  (void)dir;
#endif
  return std::nullopt;
}

// Settings kept in a repository and linked in stay linked: the save replaces the file the links
// lead to, in that file's folder.
TEST_F(ConfigFile, ALinkedSettingsFileStaysLinked) {
  if (const auto why = no_symbolic_links(home.path()))
    GTEST_SKIP() << "no symbolic links: " << *why;
  const fs::path repo = home / "dotfiles";
  fs::create_directories(repo);
  const fs::path file = repo / "korvane-settings.json";
  write_file(file, default_text_with("\"smoothing\": 5,", "\"smoothing\": 3,"));
#ifndef _WIN32
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Relative links, and a chain of two.
  fs::create_symlink("../../dotfiles/chain.json", paths.config_file);
  fs::create_symlink("korvane-settings.json", repo / "chain.json");

  EXPECT_EQ(load_config(paths).smoothing, Number::whole(3));
  save_config(Config{}, paths);
  EXPECT_EQ(fs::read_symlink(paths.config_file), "../../dotfiles/chain.json");
  EXPECT_EQ(fs::read_symlink(repo / "chain.json"), "korvane-settings.json");
  EXPECT_EQ(read_file(file), DEFAULT_TEXT);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(entries(paths.cfg_dir), std::set<std::string>{"korvane.json"});
  EXPECT_EQ(entries(repo), (std::set<std::string>{"chain.json", "korvane-settings.json"}));
}

TEST_F(ConfigFile, DanglingAndLoopingLinks) {
  if (const auto why = no_symbolic_links(home.path()))
    GTEST_SKIP() << "no symbolic links: " << *why;
  // A link to a file not made yet, in a folder that exists: the file is made there.
  const fs::path repo = home / "dotfiles";
  fs::create_directories(repo);
  fs::create_symlink(repo / "korvane.json", paths.config_file);
  EXPECT_EQ(config_text(load_config(paths)), DEFAULT_TEXT);
  save_config(Config{}, paths);
  EXPECT_EQ(fs::read_symlink(paths.config_file), repo / "korvane.json");
  EXPECT_EQ(read_file(repo / "korvane.json"), DEFAULT_TEXT);

  // A link into a folder that does not exist, and a loop: the save fails, the links stay.
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // link, what it holds
  };
  const Case cases[] = {
      {"missing folder", {{paths.config_file, home / "gone" / "korvane.json"}}},
      {"loop", {{paths.config_file, "loop.json"}, {paths.cfg_dir / "loop.json", "korvane.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.cfg_dir);
    fs::create_directories(paths.cfg_dir);
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    const std::set<std::string> before = entries(paths.cfg_dir);
    try {
      save_config(Config{}, paths);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(paths.config_file.string()), std::string::npos);
    }
    for (const auto& [link, to] : c.links) EXPECT_EQ(fs::read_symlink(link), to);
    EXPECT_EQ(entries(paths.cfg_dir), before);
  }
}

// The id of a process that has ended and been reaped (on Windows: this test program run once
// more to no test; its log goes to `scratch`).
long ended_process_id(const fs::path& scratch) {
#ifdef _WIN32
  return test::run_program({test::self_path().string(), "--gtest_filter=-*"}, {},
                           scratch / "child.log")
      .pid;
#else
  (void)scratch;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
#endif
}

long own_process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// A save killed midway leaves its temporary file; the next start removes it, and nothing else.
TEST(StartupActions, RemoveTemporaryFilesOfEndedSaves) {
  TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  fs::create_directories(paths.cfg_dir);
  // The settings are linked in from elsewhere, so the target's folder has them too; where no
  // link can be made, a plain settings file and no links at all.
  const std::optional<std::string> no_links = no_symbolic_links(home.path());
  if (no_links) std::printf("without the links: %s\n", no_links->c_str());
  const fs::path repo = home / "dotfiles";
  if (!no_links) {
    fs::create_directories(repo);
    write_file(repo / "mine.json", DEFAULT_TEXT);
    fs::create_symlink(repo / "mine.json", paths.config_file);
  } else {
    write_file(paths.config_file, DEFAULT_TEXT);
  }

  TempDir scratch;
  const long ended_id = ended_process_id(scratch.path());
  ASSERT_GT(ended_id, 0);
  const std::string ended = std::to_string(ended_id);
  const std::string running = std::to_string(own_process_id());
  std::set<std::string> stale = {"korvane.json.tmp-" + ended + "-0",
                                 "korvane.json.tmp-" + ended + "-17"};
  std::set<std::string> others = {
      "korvane.json",                        // the link
      "korvane.json.tmp-" + running + "-0",  // a save that may still be going on
      "korvane.json.tmp-1-0",                // init's
      "korvane.json.tmp-" + ended,
      "korvane.json.tmp-" + ended + "-",
      "korvane.json.tmp-" + ended + "-1.bak",
      "korvane.json.tmp-" + ended + "-x",
      "korvane.json.tmp-" + ended + "-01",
      "korvane.json.tmp-0" + ended + "-1",
      "korvane.json.tmp-+" + ended + "-1",
      "korvane.json.tmp--" + ended + "-1",
      "korvane.json.tmp-0-1",
      "korvane.json.tmp-99999999999999999999-1",
      "xkorvane.json.tmp-" + ended + "-1",
      "mine.json.tmp-" + ended + "-1",  // the target's name belongs in the target's folder
      "korvane.json.bad",
      "korvane.json.tmp-" + ended + "-5",  // a folder, below
      "korvane.json.tmp-" + ended + "-6",  // a link, below
  };
  if (no_links) others.erase("korvane.json.tmp-" + ended + "-6");
#ifdef _WIN32
  // Windows numbers its processes in fours: no process has the id 1.
  others.erase("korvane.json.tmp-1-0");
  stale.insert("korvane.json.tmp-1-0");
#endif
  for (const auto& name : stale) write_file(paths.cfg_dir / name, "partial");
  for (const auto& name : others) {
    if (name == "korvane.json") continue;
    if (name.ends_with("-5")) {
      fs::create_directory(paths.cfg_dir / name);
    } else if (name.ends_with("-6")) {
      fs::create_symlink(repo / "mine.json", paths.cfg_dir / name);
    } else {
      write_file(paths.cfg_dir / name, "not ours");
    }
  }
  if (!no_links) {
    write_file(repo / ("mine.json.tmp-" + ended + "-3"), "partial");
    write_file(repo / ("korvane.json.tmp-" + ended + "-3"), "not ours");
  }

  run_startup_actions(paths);
  EXPECT_EQ(entries(paths.cfg_dir), others);
  if (!no_links) {
    EXPECT_EQ(entries(repo),
              (std::set<std::string>{"mine.json", "korvane.json.tmp-" + ended + "-3"}));
  }
  EXPECT_EQ(read_file(paths.config_file), DEFAULT_TEXT);
}

// Running out of room mid-write (here: the file size limit) must not cost the old settings.
TEST_F(ConfigFile, WriteErrorMidFileKeepsTheOldFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail midway";
#else
  const std::string old_text = default_text_with("\"smoothing\": 5,", "\"smoothing\": 3,");
  write_file(paths.config_file, old_text);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    save_config(Config{}, paths);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_NE(message.find(paths.config_file.string()), std::string::npos) << message;
  EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
  EXPECT_EQ(read_file(paths.config_file), old_text);
  EXPECT_EQ(entries(paths.cfg_dir), std::set<std::string>{"korvane.json"});
#endif
}

}  // namespace
}  // namespace korvane
