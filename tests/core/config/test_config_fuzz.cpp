// Loads a few hundred damaged and hostile settings files. None may crash the loader, and every
// record loaded must survive a save and a load unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr unsigned FUZZ_SEED = 0x4b6f7276;

// Numbers, strings and containers of every awkward kind, as JSON text.
const std::vector<std::string> SCALARS = {"null",
                                          "true",
                                          "false",
                                          "0",
                                          "-0",
                                          "60",
                                          "60.0",
                                          "-1",
                                          "8000",
                                          "0.53",
                                          "1e-05",
                                          "1e400",
                                          "-1e400",
                                          "1e-400",
                                          "5e-324",
                                          "1.7976931348623157e308",
                                          "9223372036854775807",
                                          "-9223372036854775808",
                                          "9223372036854775808",
                                          "123456789012345678901234567890",
                                          "-123456789012345678901234567890",
                                          "NaN",
                                          "Infinity",
                                          "-Infinity",
                                          "\"\"",
                                          "\"x\"",
                                          "\"udp\"",
                                          "\"tcp\"",
                                          "\"127.0.0.1\"",
                                          "\"\\ud800\"",
                                          "\"\\udfff\\ud800x\"",
                                          "\"\\ud83c\\udfb5\"",
                                          "\"\\u0000\\u001f\\u007f\\\"\\\\\\/\"",
                                          "\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\"",
                                          "\"\\u00E9\\uFFFF\""};

const std::vector<std::string> KEYS = {"audio_device_index",
                                       "audio_device_name",
                                       "audio_loopback",
                                       "autostart",
                                       "buffer_size",
                                       "hop_size",
                                       "smoothing",
                                       "multiplier_override_secs",
                                       "tap_override_secs",
                                       "lock_override_secs",
                                       "auto_lock_confidence",
                                       "preset",
                                       "presets",
                                       "min_bpm",
                                       "max_bpm",
                                       "prior_bpm",
                                       "mul2_gate",
                                       "div2_gate",
                                       "targets",
                                       "name",
                                       "ip",
                                       "port",
                                       "protocol",
                                       "enabled",
                                       "bpm_norm_min",
                                       "legacy",
                                       "",
                                       "\\u00e9",
                                       "Auto",
                                       "Latin"};

// Fragments that break UTF-8, strings or nesting when dropped into a text.
const std::vector<std::string> INSERTS = {
    "\x80", "\xC3", "\xED\xA0\x80", "\xFF", "\xF4\x90\x80\x80", "\"", "\\", "\\u", "[",
    "{",    ",",    "\x01"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  std::string value(int depth) {
    const std::size_t kind = depth <= 0 ? 0 : below(4);
    if (kind <= 1) return pick(SCALARS);
    if (kind == 2) {
      std::string out = "[";
      const std::size_t n = below(4);
      for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + value(depth - 1);
      return out + "]";
    }
    return object(depth - 1, below(6));
  }

  std::string object(int depth, std::size_t members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members; ++i) {
      out += (i ? ", \"" : "\"") + pick(KEYS) + "\": " + value(depth);
    }
    return out + "}";
  }

  // A whole file: mostly objects holding many of the fields, each with a random value.
  std::string file() {
    if (below(10) == 0) return value(3);
    return object(3, 5 + below(20));
  }

  std::string damage(std::string text) {
    const std::size_t edits = 1 + below(4);
    for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0:
          text[at] = static_cast<char>(below(256));
          break;
        case 1:
          text.insert(at, 1, static_cast<char>(below(256)));
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, pick(INSERTS));
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

TEST(ConfigFuzz, HostileFilesLoadAndRoundTrip) {
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  fs::create_directories(paths.cfg_dir);
  const std::string default_text = config_text(Config{});
  Generator gen(FUZZ_SEED);

  struct Sample {
    std::string text;
    bool must_be_default;
  };
  std::vector<Sample> samples;
  for (int i = 0; i < 60; ++i) {
    samples.push_back({default_text.substr(0, gen.below(default_text.size())), true});
  }
  for (int i = 0; i < 80; ++i) samples.push_back({gen.damage(default_text), false});
  for (int i = 0; i < 150; ++i) samples.push_back({gen.file(), false});
  for (int i = 0; i < 80; ++i) samples.push_back({gen.damage(gen.file()), false});

  // Hostile by construction: each must give the defaults.
  const std::string deep(100000, '[');
  const std::vector<std::string> hostile = {
      deep,
      deep + std::string(100000, ']'),
      "{\"targets\": " + deep,
      "{\"presets\": " + std::string(300, '[') + std::string(300, ']') + "}",
      "{\"preset\": \"\xC3\x28\"}",
      "{\"audio_device_name\": \"\xED\xA0\x80\"}",
      "{\"audio_device_name\": \"\xF8\x88\x80\x80\x80\"}",
      "\xEF\xBB\xBF{}",
      "{\"smoothing\": 1,}",
      "{\"smoothing\": 01}",
      "{\"smoothing\": 1} {}",
      "{\"preset\": \"a\0b\"}"s,  // raw NUL
  };
  for (const auto& h : hostile) samples.push_back({h, true});

  int non_default = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    SCOPED_TRACE("sample " + std::to_string(i) + ": " + s.text.substr(0, 200));
    test::write_file(paths.config_file, s.text);
    const Config loaded = load_config(paths);
    const std::string text = config_text(loaded);
    // A prefix of the default text is only valid when nothing is cut off.
    if (s.must_be_default && s.text != default_text) {
      EXPECT_EQ(text, default_text);
    }
    if (text != default_text) ++non_default;

    save_config(loaded, paths);
    ASSERT_EQ(test::read_file(paths.config_file), text);
    for (unsigned char c : text) ASSERT_LT(c, 0x80);
    ASSERT_EQ(config_text(load_config(paths)), text);
  }
  // The generated files must really reach the loader's paths, not only its rejections.
  EXPECT_GT(non_default, 100);
}

}  // namespace
}  // namespace korvane
