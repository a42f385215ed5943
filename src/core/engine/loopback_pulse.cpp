#ifndef _WIN32

#include "core/engine/loopback_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

namespace korvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after_secs(double secs) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(secs));
}

// Record fragments of about 10 ms: the engine's hops are a few milliseconds long, and larger
// fragments would only add latency.
constexpr pa_usec_t FRAGMENT_USEC = 10000;

// A context on a plain main loop of its own. Only the owning thread runs the loop, and only
// while it waits for something, each wait bounded by a deadline; wake() may come from any
// thread.
class Session {
 public:
  Session() {
    loop_ = pa_mainloop_new();
    if (!loop_) throw LoopbackError("cannot create a PulseAudio main loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "KORVANE");
    if (!context_) {
      pa_mainloop_free(loop_);
      throw LoopbackError("cannot create a PulseAudio context");
    }
  }
  ~Session() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pa_context* context() const { return context_; }

  // Connects to the server the environment and client.conf name; never starts one (a system
  // without a sound server stays without one). False when none is ready by `deadline`.
  bool connect(SteadyClock::time_point deadline) {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    run_until(
        [this] {
          const pa_context_state_t s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Runs the loop until `done` holds (true), the deadline passes, the context fails or `stop`
  // is set (false).
  bool run_until(const std::function<bool()>& done, SteadyClock::time_point deadline,
                 const std::atomic<bool>* stop = nullptr) {
    while (!done()) {
      if (stop && stop->load()) return false;
      if (pa_context_get_state(context_) == PA_CONTEXT_FAILED ||
          pa_context_get_state(context_) == PA_CONTEXT_TERMINATED) {
        return false;
      }
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(usec, INT_MAX))) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  // Waits for an operation the context started; cancels it when the deadline passes.
  bool complete(pa_operation* op, SteadyClock::time_point deadline) {
    if (!op) return false;
    const bool done =
        run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // Interrupts the loop's current wait, from any thread.
  void wake() { pa_mainloop_wakeup(loop_); }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Sink {
  std::string name;
  std::string description;
  std::string monitor;
  pa_channel_map channel_map{};
};

// The server's output sinks, the default one first, the others in the server's order; nothing
// when the server does not tell by `deadline`.
std::optional<std::vector<Sink>> list_sinks(Session& session, SteadyClock::time_point deadline) {
  std::string default_sink;
  pa_operation* op = pa_context_get_server_info(
      session.context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        if (info && info->default_sink_name) {
          *static_cast<std::string*>(user) = info->default_sink_name;
        }
      },
      &default_sink);
  if (!session.complete(op, deadline)) return std::nullopt;

  std::vector<Sink> sinks;
  op = pa_context_get_sink_info_list(
      session.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        if (eol != 0 || !info) return;
        Sink sink;
        sink.name = info->name ? info->name : "";
        sink.description =
            info->description && info->description[0] ? info->description : sink.name;
        sink.monitor = info->monitor_source_name ? info->monitor_source_name : "";
        sink.channel_map = info->channel_map;
        static_cast<std::vector<Sink>*>(user)->push_back(std::move(sink));
      },
      &sinks);
  if (!session.complete(op, deadline)) return std::nullopt;
  std::erase_if(sinks, [](const Sink& s) { return s.monitor.empty(); });
  std::stable_partition(sinks.begin(), sinks.end(),
                        [&](const Sink& s) { return s.name == default_sink; });
  return sinks;
}

class PulseRecorder final : public LoopbackRecorder {
 public:
  PulseRecorder(const LoopbackEndpoint& endpoint, int sample_rate) : rate_(sample_rate) {
    const auto deadline = after_secs(PulseLoopbackCapture::SERVER_TIMEOUT_SECS);
    if (!session_.connect(deadline)) {
      if (pa_context_get_state(session_.context()) == PA_CONTEXT_FAILED) {
        throw LoopbackError("no sound server: " + session_.error_text());
      }
      throw LoopbackError("the sound server did not answer within 1 s");
    }
    const std::optional<std::vector<Sink>> sinks = list_sinks(session_, deadline);
    if (!sinks) throw LoopbackError("the sound server did not list its outputs within 1 s");
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const Sink& s) { return s.description == endpoint.name; });
    if (!endpoint.is_loopback || sink == sinks->end()) {
      throw LoopbackError("no output named \"" + endpoint.name + "\"");
    }
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(std::max(sample_rate, 0)),
                          static_cast<uint8_t>(sink->channel_map.channels)};
    if (sample_rate <= 0 || !pa_sample_spec_valid(&format) ||
        !pa_channel_map_compatible(&sink->channel_map, &format)) {
      throw LoopbackError("cannot record " + std::to_string(sample_rate) + " Hz from \"" +
                          endpoint.name + "\"");
    }
    channels_ = format.channels;
    stream_ = pa_stream_new(session_.context(), "KORVANE loopback", &format, &sink->channel_map);
    if (!stream_) throw LoopbackError(session_.error_text());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field the server's choice ...
    attr.fragsize =
        static_cast<uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &format));  // ... but this
    // Stays on this monitor when sinks come, go or the default changes.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, sink->monitor.c_str(), &attr, flags) < 0) {
      const std::string why = session_.error_text();
      release_stream();
      throw LoopbackError("cannot record from \"" + endpoint.name + "\": " + why);
    }
    session_.run_until(
        [this] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        deadline);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const std::string why = session_.error_text();
      release_stream();
      throw LoopbackError("cannot record from \"" + endpoint.name + "\": " + why);
    }
    // A second of audio, far more than a hop and a fragment, so hops do not grow the buffer.
    pending_.reserve(static_cast<std::size_t>(sample_rate) * channels_);
  }

  ~PulseRecorder() override { close(); }

  int channels() const override { return channels_; }

  void record(int frames, std::span<float> out) override {
    std::lock_guard lock(use_);
    if (closed_ || closing_.load()) throw LoopbackError("the recorder is closed");
    if (frames <= 0) return;
    const std::size_t wanted = static_cast<std::size_t>(frames) * channels_;
    if (out.size() < wanted) throw LoopbackError("the buffer is too small for the frames asked");
    auto last_arrival = SteadyClock::now();
    while (pending_.size() - pending_pos_ < wanted) {
      const auto deadline =
          last_arrival +
          std::chrono::duration_cast<SteadyClock::duration>(
              std::chrono::duration<double>(PulseLoopbackCapture::STALL_TIMEOUT_SECS));
      session_.run_until(
          [this] {
            return pa_stream_readable_size(stream_) > 0 ||
                   !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
          },
          deadline, &closing_);
      if (closing_.load()) throw LoopbackError("the recorder was closed while it waited");
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        throw LoopbackError("the sound server ended the recording: " + session_.error_text());
      }
      if (pull() > 0) {
        last_arrival = SteadyClock::now();
      } else if (SteadyClock::now() >= deadline) {
        throw LoopbackError("no audio from the output for 2.5 s");
      }
    }
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), wanted, out.begin());
    pending_pos_ += wanted;
    // What is still pending was captured after the last frame returned.
    double latency = static_cast<double>((pending_.size() - pending_pos_) / channels_) / rate_;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) == 0 && !negative) {
      latency += static_cast<double>(usec) / 1e6;
    }
    latency_ = latency;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    } else if (pending_pos_ > pending_.size() / 2) {
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_));
      pending_pos_ = 0;
    }
  }

  double capture_latency_secs() const override { return latency_; }

  // From another thread while record() waits: record() notices within one wake-up and throws;
  // this returns once it has, and the stream is released.
  void close() override {
    closing_.store(true);
    session_.wake();
    std::lock_guard lock(use_);
    if (closed_) return;
    closed_ = true;
    release_stream();
  }

 private:
  // Moves every readable fragment into pending_; holes (data the server dropped) become
  // silence so the timing stays right. Returns the samples added.
  std::size_t pull() {
    std::size_t added = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        throw LoopbackError("cannot read the recording: " + session_.error_text());
      }
      if (bytes == 0) break;
      const std::size_t samples = bytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        pending_.insert(pending_.end(), f, f + samples);
      } else {
        pending_.insert(pending_.end(), samples, 0.0f);
      }
      added += samples;
      pa_stream_drop(stream_);
    }
    return added;
  }

  void release_stream() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  Session session_;
  pa_stream* stream_ = nullptr;
  int rate_;
  int channels_ = 0;
  std::vector<float> pending_;
  std::size_t pending_pos_ = 0;
  double latency_ = 0.0;
  std::atomic<bool> closing_{false};
  std::mutex use_;       // held by record() and by the teardown
  bool closed_ = false;  // under use_
};

}  // namespace

std::vector<LoopbackEndpoint> PulseLoopbackCapture::list_endpoints() {
  return list_endpoints_if_answered().value_or(std::vector<LoopbackEndpoint>{});
}

std::optional<std::vector<LoopbackEndpoint>> PulseLoopbackCapture::list_endpoints_if_answered() {
  Session session;
  const auto deadline = after_secs(SERVER_TIMEOUT_SECS);
  if (!session.connect(deadline)) return std::nullopt;
  const std::optional<std::vector<Sink>> sinks = list_sinks(session, deadline);
  if (!sinks) return std::nullopt;
  std::vector<LoopbackEndpoint> endpoints;
  for (const Sink& s : *sinks) endpoints.push_back({s.description, true});
  return endpoints;
}

std::unique_ptr<LoopbackRecorder> PulseLoopbackCapture::open(const LoopbackEndpoint& endpoint,
                                                             int sample_rate) {
  return std::make_unique<PulseRecorder>(endpoint, sample_rate);
}

}  // namespace korvane

#endif  // !_WIN32
