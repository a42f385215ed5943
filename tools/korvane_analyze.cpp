// korvane-analyze: runs the tempo engine on an audio file in simulated time and prints every
// report as one JSON object per line. The engine is fed block by block on this thread; its clock
// reads the audio time at the end of the block being processed, so the output depends only on
// the file and the options.
//
//   korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] [--prior-bpm X]
//                   [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] [--ticks] [--precise]
//                   AUDIO_FILE
//
// The engine runs inside the program's own run controller, in the same simulated time, with the
// window's 20 ms poll passes between the blocks (factor 1, no lock, no tap, default override
// settings). With --ticks a line is added for every metronome tick and for every BPM value the
// send rule hands to the sender, each at the time it is sent: this measures, offline and
// repeatably, how well the beat ticks land on the music. --precise runs the finer beat clock the
// settings' "beat_clock": "precise" selects (tempo, phase and metronome), as the live program does.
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
#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/config/config.h"
#include "core/engine/bpm_engine.h"
#include "core/run/run_controller.h"

namespace {

using korvane::BPMEngine;
using korvane::EngineCallbacks;

constexpr int DEFAULT_BUFFER = 512;
constexpr int MAX_BUFFER = 1 << 20;
constexpr int DEFAULT_SMOOTHING = 5;
constexpr const char* DEFAULT_PRESET = "Auto";
constexpr int EXIT_USAGE = 2;
constexpr std::size_t READ_FRAMES = 16384;  // frames per read from the file, at least one block

constexpr const char* USAGE =
    "usage: korvane-analyze [--buffer N] [--preset NAME] [--min-bpm X] [--max-bpm X] "
    "[--prior-bpm X] [--mul2-gate X] [--div2-gate X] [--smoothing N] [--odf] [--ticks] "
    "[--precise] AUDIO_FILE\n";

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
  bool precise = false;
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
    if (name == "--precise") {
      if (inline_value) throw InputError("--precise takes no value");
      o.precise = true;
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

  // The engine's callbacks: each writes its line, then hands the report on to `run`, the
  // callback the run controller gave for it.
  EngineCallbacks callbacks(EngineCallbacks run) {
    EngineCallbacks cb = run;
    cb.on_beat = [this, next = std::move(run.on_beat)] {
      begin("onset");
      end();
      if (next) next();
    };
    cb.on_bpm = [this, next = std::move(run.on_bpm)](double bpm) {
      begin("bpm");
      field("bpm", bpm);
      end();
      if (next) next(bpm);
    };
    cb.on_beat_phase = [this, next = std::move(run.on_beat_phase)](double beat_abs) {
      begin("beat_phase");
      field("beat", beat_abs);
      end();
      if (next) next(beat_abs);
    };
    cb.on_debug_acf = [this, next = std::move(run.on_debug_acf)](double conf,
                                                                 std::string_view fix) {
      begin("acf");
      field("conf", conf);
      out += ", \"fix\": \"";
      out += fix;  // one of four fixed texts, none needing an escape
      out += "\"}\n";
      if (next) next(conf, fix);
    };
    cb.on_debug_acf_curve = [this, next = std::move(run.on_debug_acf_curve)](
                                std::span<const double> scores, std::span<const double> bpms) {
      std::size_t peak = 0;
      for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[peak]) peak = i;
      }
      begin("curve");
      out += ", \"n\": ";
      append_number(out, scores.size());
      if (!bpms.empty()) field("peak_bpm", bpms[peak]);
      end();
      if (next) next(scores, bpms);
    };
    if (odf) {
      cb.on_debug_odf = [this, next = std::move(run.on_debug_odf)](double flux, double thr,
                                                                   bool is_onset) {
        begin("odf");
        field("flux", flux);
        field("thr", thr);
        out += is_onset ? ", \"onset\": true" : ", \"onset\": false";
        end();
        if (next) next(flux, thr, is_onset);
      };
    }
    return cb;
  }
};

// With --ticks: what the run sends, as lines stamped with the simulated time of the send.
class SendLines : public korvane::TempoOutput,
                  public korvane::RunView,
                  public korvane::MetronomeView {
 public:
  SendLines(Report& report, const korvane::ManualTimers& timers)
      : report_(report), timers_(timers) {}
  void watch(const korvane::RunController& run) { run_ = &run; }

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
    append_number(report_.out, static_cast<std::size_t>(run_->metronome().bar_beat()));
    report_.end();
  }
  void send_resync() override {}
  void draw_beat_wheel(const std::vector<korvane::WheelItem>&) override {}
  void lay_out_bar(const std::vector<korvane::BarSegment>&) override {}
  void colour_bar(const korvane::BarColours&) override {}

  Report& report_;
  const korvane::ManualTimers& timers_;
  const korvane::RunController* run_ = nullptr;
};

// The record the run is made from: the tool's options, no targets, no lock of any kind.
korvane::Config run_config(const Options& o, double min_bpm, double max_bpm, double prior_bpm,
                           double mul2_gate, double div2_gate) {
  using korvane::Number;
  korvane::Config cfg;
  cfg.buffer_size = Number::whole(o.buffer);
  cfg.smoothing = Number::whole(o.smoothing);
  cfg.min_bpm = Number::real(min_bpm);
  cfg.max_bpm = Number::real(max_bpm);
  cfg.prior_bpm = Number::real(prior_bpm);
  cfg.mul2_gate = Number::real(mul2_gate);
  cfg.div2_gate = Number::real(div2_gate);
  cfg.auto_lock_confidence = Number::real(0.0);
  const korvane::OverrideSettings overrides;
  cfg.multiplier_override_secs = Number::real(overrides.multiplier_override_secs);
  cfg.tap_override_secs = Number::real(overrides.tap_override_secs);
  cfg.lock_override_secs = Number::real(overrides.lock_override_secs);
  cfg.targets.clear();
  cfg.link_enabled = false;
  cfg.midi_clock_port.reset();
  cfg.audio_loopback = false;
  cfg.audio_device_index.reset();
  cfg.audio_device_name.clear();
  if (o.precise) cfg.beat_clock = korvane::BEAT_CLOCK_PRECISE;
  return cfg;
}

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

  // The program's run on the file: the run controller in simulated time, its engine fed here
  // block by block. Without --ticks nobody hears the run's sends, and no line is written for them.
  const int block = o.buffer / 2;
  Report report;
  report.odf = o.odf;
  korvane::ManualTimers timers;
  SendLines lines(report, timers);
  BPMEngine* engine = nullptr;
  korvane::RunEnvironment env;
  env.clock = timers.clock();
  env.offline = true;
  if (o.ticks) env.sends = &lines;
  env.engine.callbacks = [&report](EngineCallbacks run) {
    return report.callbacks(std::move(run));
  };
  env.engine.start = [&engine](BPMEngine& e) { engine = &e; };
  korvane::RunController run(std::move(env), timers, lines, lines,
                             run_config(o, min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate));
  lines.watch(run);
  run.begin();
  run.start();
  // The window's poll loop: a pass at START, then one every POLL_MS, on an exact grid of the
  // simulated clock; the timers due up to a pass fire before it.
  std::int64_t passes = 0;
  const auto poll_until = [&](double t) {
    for (;;) {
      const double at = static_cast<double>(passes * korvane::RunController::POLL_MS) / 1000.0;
      if (at > t) break;
      timers.advance_to(at);
      run.poll(at);
      ++passes;
    }
  };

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
      poll_until(t);  // the poll passes and ticks due before this block's reports
      timers.advance_to(t);
      report.now = t;
      engine->process_block(
          std::span<const float>(samples).subspan(b * channels, block_frames * channels),
          channel_count, rate);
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
