// korvane-analyze: runs the tempo analysis on an audio file in simulated time and prints every
// report as one JSON object per line. The analysis is fed block by block on this thread, each
// block dated by the audio time at its end, so the output depends only on the file and the
// options.
//
//   korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] [--prior-bpm X]
//                   [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] [--ticks] AUDIO_FILE
//
// With --ticks the program's tempo control and metronome run on the engine's reports in the same
// simulated time (factor 1, no lock, no tap, default override settings), adding a line for every
// metronome tick and for every BPM value the send rule hands to the sender: this measures,
// offline and repeatably, how well the beat ticks land on the music.
//
// Exit status 0 on success, 2 on a usage or input error (one line on standard error, nothing on
// standard output: the output is collected and written only once the whole file is analysed).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "audio_reader.h"
#include "core/analysis/tempo_analysis.h"
#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/config/config.h"

namespace {

using korvane::AnalysisCallbacks;
using korvane::TempoAnalysis;

constexpr int DEFAULT_BUFFER = 512;
constexpr int MAX_BUFFER = 1 << 20;
constexpr int DEFAULT_SMOOTHING = 5;
constexpr const char* DEFAULT_PRESET = "Auto";
constexpr int EXIT_USAGE = 2;
constexpr std::size_t READ_FRAMES = 16384;  // frames per read from the file, at least one block

constexpr const char* USAGE =
    "usage: korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] "
    "[--prior-bpm X] [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] [--ticks] "
    "AUDIO_FILE\n";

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
  bool ticks = false;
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
    if (name == "--ticks") {
      if (inline_value) throw InputError("--ticks takes no value");
      o.ticks = true;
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
      o.smoothing = parse_int(name, value(), 1, TempoAnalysis::MAX_BPM_HISTORY);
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

// Collects the JSON lines in report order; `now` is the audio time of the current block.
struct Report {
  std::string out;
  double now = 0.0;
  bool odf = false;
  // With --ticks: where the reports go on to, as the window's poll loop would hand them.
  std::function<void(double)> on_bpm, on_beat_phase;
  std::function<void()> on_onset;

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

  AnalysisCallbacks callbacks() {
    AnalysisCallbacks cb;
    cb.on_beat = [this] {
      begin("onset");
      end();
      if (on_onset) on_onset();
    };
    cb.on_bpm = [this](double bpm) {
      begin("bpm");
      field("bpm", bpm);
      end();
      if (on_bpm) on_bpm(bpm);
    };
    cb.on_level = [](std::span<const double>) {};
    cb.on_beat_phase = [this](double beat_abs) {
      begin("beat_phase");
      field("beat", beat_abs);
      end();
      if (on_beat_phase) on_beat_phase(beat_abs);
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

// The window's share of the road from a detected tempo to beat ticks, without a window: the
// tempo control and the metronome in simulated time, writing what they send as lines.
class TickSimulation : korvane::TempoOutput, korvane::TempoView, korvane::MetronomeView {
 public:
  explicit TickSimulation(Report& report) : report_(report) {
    korvane::TempoInputs tin;
    tin.clock = timers_.clock();
    tin.settings = [] { return korvane::OverrideSettings{}; };
    tin.auto_locked = [] { return false; };
    tin.acf_conf = [] { return 1.0; };
    tempo_ = std::make_unique<korvane::TempoControl>(
        timers_, static_cast<korvane::TempoOutput&>(*this), static_cast<korvane::TempoView&>(*this),
        std::move(tin));
    korvane::MetronomeInputs min;
    min.clock = timers_.clock();
    min.running = [] { return true; };
    min.period_ms = [this] { return tempo_->_metro_period_ms; };
    metro_ = std::make_unique<korvane::Metronome>(
        timers_, static_cast<korvane::TempoOutput&>(*this),
        static_cast<korvane::MetronomeView&>(*this), std::move(min));
    report_.on_bpm = [this](double bpm) { tempo_->_on_bpm_update(bpm); };
    report_.on_beat_phase = [this](double beat) { metro_->_phase_correct(beat); };
    report_.on_onset = [this] {
      if (tempo_->_metro_period_ms <= 0) metro_->_flash_beat();
    };
  }
  ~TickSimulation() override {
    // Detach from the report, then drop the users of the timer service before the service.
    report_.on_bpm = nullptr;
    report_.on_beat_phase = nullptr;
    report_.on_onset = nullptr;
    metro_.reset();
    tempo_.reset();
  }
  // Runs the timers up to `t` (ticks fire at their own times), then sets the report's clock.
  void advance_to(double t) {
    timers_.advance_to(t);
    report_.now = t;
  }

 private:
  bool has_sender() const override { return true; }
  void send_bpm(double bpm) override {
    report_.now = timers_.now();
    report_.begin("send_bpm");
    report_.field("bpm", bpm);
    report_.end();
  }
  void send_beat() override {
    report_.now = timers_.now();
    report_.begin("tick");
    report_.out += ", \"beat\": ";
    append_number(report_.out, static_cast<std::size_t>(metro_->_bar_beat));
    report_.end();
  }
  void send_resync() override {}
  void show_bpm_text(const std::string&) override {}
  void show_lock_button(const korvane::LockLook&) override {}
  void show_multiplier_buttons(const korvane::ButtonColours&) override {}
  std::string status_text() const override { return status_; }
  void set_status(const std::string& text) override { status_ = text; }
  void set_status_transient(const std::string&) override {}
  void draw_beat_wheel(const std::vector<korvane::WheelItem>&) override {}
  void lay_out_bar(const std::vector<korvane::BarSegment>&) override {}
  void colour_bar(const korvane::BarColours&) override {}

  Report& report_;
  korvane::ManualTimers timers_;
  std::string status_{korvane::STATUS_LISTENING};
  std::unique_ptr<korvane::TempoControl> tempo_;
  std::unique_ptr<korvane::Metronome> metro_;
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

  std::string open_error;
  const auto in = korvane::tools::AudioReader::open(o.file, open_error);
  if (!in) throw InputError("cannot read '" + o.file + "': " + open_error);
  const int channel_count = in->channels();
  const int rate = in->sample_rate();
  if (channel_count < 1 || rate <= 0) {
    throw InputError("'" + o.file + "' has no usable audio (" + std::to_string(channel_count) +
                     " channels at " + std::to_string(rate) + " Hz)");
  }

  const int block = o.buffer / 2;
  Report report;
  report.odf = o.odf;
  std::optional<TickSimulation> sim;
  if (o.ticks) sim.emplace(report);
  TempoAnalysis analysis({.hop_size = block,
                          .smoothing = o.smoothing,
                          .preset = {min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate}},
                         report.callbacks());

  // Read many blocks at a time (the decoder's per-call cost is then paid rarely); the samples
  // are the same whichever way the file is cut.
  const auto channels = static_cast<std::size_t>(channel_count);
  const auto block_frames = static_cast<std::size_t>(block);
  const std::size_t per_read = std::max<std::size_t>(1, READ_FRAMES / block_frames);
  std::vector<float> samples(per_read * block_frames * channels);
  std::int64_t k = 0;
  for (bool more = true; more;) {
    const std::size_t want = per_read * block_frames;
    const std::size_t got = in->read(samples.data(), want);
    more = got == want;
    // A final partial block is dropped, as a capture stream would never deliver it.
    for (std::size_t b = 0; b + block_frames <= got; b += block_frames, ++k) {
      // The audio time at the end of block k, from one exact product and one division.
      const double t = static_cast<double>((k + 1) * block) / rate;
      if (sim) {
        sim->advance_to(t);  // the ticks due before this block's reports
      } else {
        report.now = t;
      }
      analysis.process_block(
          std::span<const float>(samples).subspan(b * channels, block_frames * channels),
          channel_count, rate, report.now);
    }
  }
  if (const auto error = in->error()) {
    throw InputError("cannot read '" + o.file + "': " + *error);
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
#ifdef _WIN32
    // The same bytes as on every other system: the lines end in LF, not in the CR LF that a text
    // mode stream would make of them.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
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
