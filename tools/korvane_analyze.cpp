// korvane-analyze: runs the tempo engine on an audio file in simulated time and prints every
// report as one JSON object per line. The engine is fed block by block on this thread; its clock
// reads the audio time at the end of the block being processed, so the output depends only on
// the file and the options.
//
//   korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] [--prior-bpm X]
//                   [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] AUDIO_FILE
//
// Exit status 0 on success, 2 on a usage or input error (one line on standard error, nothing on
// standard output: the output is collected and written only once the whole file is analysed).
#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/bpm_engine.h"
#include "core/config.h"

namespace {

using korvane::BPMEngine;
using korvane::EngineCallbacks;

constexpr int DEFAULT_BUFFER = 512;
constexpr int MAX_BUFFER = 1 << 20;
constexpr int DEFAULT_SMOOTHING = 5;
constexpr const char* DEFAULT_PRESET = "Auto";
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "usage: korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] "
    "[--prior-bpm X] [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] AUDIO_FILE\n";

// A usage or input error: its text is the one line on standard error.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  int buffer = DEFAULT_BUFFER;
  std::string preset = DEFAULT_PRESET;
  std::optional<double> min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate;
  int smoothing = DEFAULT_SMOOTHING;
  bool odf = false;
  bool help = false;
  std::string file;
};

double parse_double(std::string_view option, std::string_view text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    throw InputError(std::string(option) + ": not a number: '" + std::string(text) + "'");
  }
  return v;
}

int parse_int(std::string_view option, std::string_view text, int min, int max) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw InputError(std::string(option) + ": not a whole number: '" + std::string(text) + "'");
  }
  if (v < min || v > max) {
    throw InputError(std::string(option) + ": " + std::to_string(v) + " is outside " +
                     std::to_string(min) + " ... " + std::to_string(max));
  }
  return v;
}

Options parse_args(int argc, char** argv) {
  Options o;
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (files_only || !arg.starts_with("-") || arg == "-") {
      if (!o.file.empty()) throw InputError("more than one audio file: '" + std::string(arg) + "'");
      o.file = arg;
      continue;
    }
    if (arg == "--") {
      files_only = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--odf") {
      if (inline_value) throw InputError("--odf takes no value");
      o.odf = true;
      continue;
    }
    const auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw InputError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (name == "--buffer") {
      o.buffer = parse_int(name, value(), 2, MAX_BUFFER);
    } else if (name == "--smoothing") {
      o.smoothing = parse_int(name, value(), 1, BPMEngine::MAX_BPM_HISTORY);
    } else if (name == "--preset") {
      o.preset = value();
    } else if (name == "--min-bpm") {
      o.min_bpm = parse_double(name, value());
    } else if (name == "--max-bpm") {
      o.max_bpm = parse_double(name, value());
    } else if (name == "--prior-bpm") {
      o.prior_bpm = parse_double(name, value());
    } else if (name == "--mul2-gate") {
      o.mul2_gate = parse_double(name, value());
    } else if (name == "--div2-gate") {
      o.div2_gate = parse_double(name, value());
    } else {
      throw InputError("unknown option: " + std::string(name));
    }
  }
  if (!o.help && o.file.empty()) throw InputError("no audio file given");
  return o;
}

// Shortest text that reads back as the same double.
void append_number(std::string& out, double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, std::size_t v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Collects the JSON lines in report order; `now` is the engine's clock.
struct Report {
  std::string out;
  double now = 0.0;
  bool odf = false;

  void begin(std::string_view type) {
    out += "{\"t\": ";
    append_number(out, now);
    out += ", \"type\": \"";
    out += type;
    out += '"';
  }
  void field(std::string_view name, double v) {
    out += ", \"";
    out += name;
    out += "\": ";
    append_number(out, v);
  }
  void end() { out += "}\n"; }

  EngineCallbacks callbacks() {
    EngineCallbacks cb;
    cb.on_beat = [this] {
      begin("onset");
      end();
    };
    cb.on_bpm = [this](double bpm) {
      begin("bpm");
      field("bpm", bpm);
      end();
    };
    cb.on_error = [](const std::string&) {};  // only capture reports errors; there is none here
    cb.on_level = [](std::span<const double>) {};
    cb.on_beat_phase = [this](double beat_abs) {
      begin("beat_phase");
      field("beat", beat_abs);
      end();
    };
    cb.on_debug_acf = [this](double conf, std::string_view fix) {
      begin("acf");
      field("conf", conf);
      out += ", \"fix\": \"";
      out += fix;  // one of four fixed texts, none needing an escape
      out += "\"}\n";
    };
    cb.on_debug_acf_curve = [this](std::span<const double> scores, std::span<const double> bpms) {
      std::size_t peak = 0;
      for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[peak]) peak = i;
      }
      begin("curve");
      out += ", \"n\": ";
      append_number(out, scores.size());
      if (!bpms.empty()) field("peak_bpm", bpms[peak]);
      end();
    };
    if (odf) {
      cb.on_debug_odf = [this](double flux, double thr, bool is_onset) {
        begin("odf");
        field("flux", flux);
        field("thr", thr);
        out += is_onset ? ", \"onset\": true" : ", \"onset\": false";
        end();
      };
    }
    return cb;
  }
};

struct SndFile {
  SNDFILE* file = nullptr;
  ~SndFile() {
    if (file) sf_close(file);
  }
};

std::string analyse(const Options& o) {
  const korvane::json::Value* preset = korvane::DEFAULT_PRESETS().find(o.preset);
  if (!preset || !preset->is_object()) throw InputError("unknown preset: '" + o.preset + "'");
  const korvane::json::Object& p = preset->as_object();
  const double min_bpm = o.min_bpm.value_or(p.get_double("min_bpm", 60.0));
  const double max_bpm = o.max_bpm.value_or(p.get_double("max_bpm", 200.0));
  const double prior_bpm = o.prior_bpm.value_or(p.get_double("prior_bpm", 120.0));
  const double mul2_gate = o.mul2_gate.value_or(p.get_double("mul2_gate", 155.0));
  const double div2_gate = o.div2_gate.value_or(p.get_double("div2_gate", 90.0));

  SF_INFO info{};
  SndFile in{sf_open(o.file.c_str(), SFM_READ, &info)};
  if (!in.file) {
    throw InputError("cannot read '" + o.file + "': " + sf_strerror(nullptr));
  }
  if (info.channels < 1 || info.samplerate <= 0) {
    throw InputError("'" + o.file + "' has no usable audio (" + std::to_string(info.channels) +
                     " channels at " + std::to_string(info.samplerate) + " Hz)");
  }

  const int block = o.buffer / 2;
  Report report;
  report.odf = o.odf;
  BPMEngine engine(std::nullopt, o.buffer, block, o.smoothing, report.callbacks(), min_bpm, max_bpm,
                   prior_bpm, mul2_gate, div2_gate, false, "", [&report] { return report.now; });

  std::vector<float> samples(static_cast<std::size_t>(block) * info.channels);
  // A final partial block is dropped, as a capture stream would never deliver it.
  for (std::int64_t k = 0; sf_readf_float(in.file, samples.data(), block) == block; ++k) {
    // The audio time at the end of block k, from one exact product and one division.
    report.now = static_cast<double>((k + 1) * block) / info.samplerate;
    engine.process_block(samples, info.channels, info.samplerate);
  }
  if (sf_error(in.file) != SF_ERR_NO_ERROR) {
    throw InputError("cannot read '" + o.file + "': " + sf_strerror(in.file));
  }
  return std::move(report.out);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_args(argc, argv);
    if (o.help) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    const std::string out = analyse(o);
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      std::fputs("korvane-analyze: cannot write the output\n", stderr);
      return 1;
    }
    return 0;
  } catch (const InputError& e) {
    std::fprintf(stderr, "korvane-analyze: %s\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-analyze: %s\n", e.what());
    return 1;
  }
}
