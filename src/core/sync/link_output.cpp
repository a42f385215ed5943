#include "core/sync/link_output.h"

#include <ableton/Link.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace korvane {

std::int64_t LinkClockMap::to_link_micros(double program_secs) const {
  return std::llround((program_secs + offset_secs) * 1e6);
}

double LinkClockMap::to_program_secs(std::int64_t link_micros) const {
  return static_cast<double>(link_micros) / 1e6 - offset_secs;
}

LinkClockMap LinkClockMap::measure(const Clock& program,
                                   const std::function<std::int64_t()>& link_micros, int rounds) {
  LinkClockMap best;
  double narrowest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    const double before = program();
    const std::int64_t link = link_micros();
    const double after = program();
    if (after - before < narrowest) {
      narrowest = after - before;
      best.offset_secs = static_cast<double>(link) / 1e6 - (before + after) / 2.0;
    }
  }
  return best;
}

double aligned_beat(double current_beat, int bar_beat, double quantum) {
  // The candidate in the bar that holds current_beat, then whichever neighbour is nearer.
  const double bar_start = std::floor(current_beat / quantum) * quantum;
  double beat = bar_start + bar_beat;
  if (beat - current_beat > quantum / 2.0) beat -= quantum;
  if (current_beat - beat > quantum / 2.0) beat += quantum;
  return beat;
}

double glide_share(double behind, double step) {
  if (!(step > 0.0)) return 0.0;
  // Taking c = n·step now and then (n−1)·step, (n−2)·step, … down to none gains n(n+1)/2 steps.
  const double size = std::abs(behind);
  const double n = (std::sqrt(1.0 + 8.0 * size / step) - 1.0) / 2.0;
  return std::copysign(std::min(n * step, size), behind);
}

std::string link_peers_text(std::size_t peers) {
  return "Link: " + std::to_string(peers) + (peers == 1 ? " peer" : " peers");
}

namespace {

#if defined(_WIN32)
// The program's clock is std::chrono::steady_clock; Link's Windows clock reads the performance
// counter itself, so whether the two agree would depend on the C++ runtime. Link reads this one.
struct SteadyClock {
  std::chrono::microseconds micros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};
using SameClockLink = ableton::BasicLink<SteadyClock>;
#else
// The program's clock is std::chrono::steady_clock, which is CLOCK_MONOTONIC here.
using SameClockLink = ableton::BasicLink<ableton::platforms::linux::ClockMonotonic>;
#endif

}  // namespace

struct LinkOutput::Impl {
  // Written on a Link thread, read on any; declared before `link` so it outlives Link's threads,
  // which the destructor of `link` joins.
  std::atomic<std::size_t> peers{0};
  SameClockLink link{INITIAL_BPM};

  Impl() {
    link.setNumPeersCallback([this](std::size_t n) { peers.store(n); });
  }
};

LinkOutput::LinkOutput(Clock clock) : clock_(std::move(clock)) {}

LinkOutput::~LinkOutput() {
  if (impl_) impl_->link.enable(false);
}

void LinkOutput::enable() {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    map_ = LinkClockMap::measure(clock_, [this] { return impl_->link.clock().micros().count(); });
  }
  impl_->link.enable(true);
  enabled_ = true;
}

void LinkOutput::disable() {
  enabled_ = false;
  tempo_ = 0.0;
  glide_period_ = 0.0;
  glide_beat_secs_ = 0.0;
  if (!impl_) return;
  impl_->link.enable(false);
  impl_->peers.store(0);
}

void LinkOutput::set_tempo(double bpm) {
  if (!(bpm > 0.0) || !std::isfinite(bpm)) return;
  tempo_ = bpm;
  if (!enabled_) return;
  // The precise clock's ticks carry the tempo, unrounded, once the first has come.
  if (precise_ && glide_period_ > 0.0) return;
  auto state = impl_->link.captureAppSessionState();
  state.setTempo(bpm, std::chrono::microseconds(map_.to_link_micros(clock_())));
  impl_->link.commitAppSessionState(state);
}

void LinkOutput::beat_ticked(double tick_time, int bar_beat, double period_secs) {
  if (precise_ && period_secs > 0.0 && std::isfinite(period_secs)) {
    glide(tick_time, bar_beat, period_secs);
  } else {
    align(tick_time, bar_beat);
  }
}

void LinkOutput::bar_resynced(double tick_time) {
  if (precise_ && glide_period_ > 0.0) {
    // The bar moved: forced, on the tempo the tick just set.
    const double period = glide_period_;
    glide_period_ = 0.0;
    glide(tick_time, 0, period);
    return;
  }
  align(tick_time, 0);
}

void LinkOutput::glide(double tick_time, int bar_beat, double period_secs) {
  if (!enabled_ || !std::isfinite(tick_time)) return;
  const std::chrono::microseconds at(map_.to_link_micros(tick_time));
  auto state = impl_->link.captureAppSessionState();
  const double current = state.beatAtTime(at, QUANTUM);
  const double target = aligned_beat(current, bar_beat, QUANTUM);
  const double behind = target - current;
  const bool new_tempo = std::abs(period_secs - glide_period_) > GLIDE_TEMPO_MOVE * glide_period_;
  double beat_secs = period_secs;
  if (glide_period_ <= 0.0 || std::abs(behind) > FORCE_BEATS) {
    state.setTempo(60.0 / period_secs, at);
    state.forceBeatAtTime(target, at, QUANTUM);
  } else {
    // A session beat of period / (1 + share) gains the share over the coming beat; its length
    // moves from the last one by at most the step, unless the beat clock took a new tempo.
    const double share = glide_share(behind, GLIDE_MAX_STEP_SECS / period_secs);
    beat_secs = period_secs / (1.0 + share);
    if (!new_tempo) {
      beat_secs = std::clamp(beat_secs, glide_beat_secs_ - GLIDE_MAX_STEP_SECS,
                             glide_beat_secs_ + GLIDE_MAX_STEP_SECS);
    }
    state.setTempo(60.0 / beat_secs, at);
  }
  glide_period_ = period_secs;
  glide_beat_secs_ = beat_secs;
  impl_->link.commitAppSessionState(state);
}

void LinkOutput::align(double tick_time, int bar_beat) {
  if (!enabled_ || !std::isfinite(tick_time)) return;
  const std::chrono::microseconds at(map_.to_link_micros(tick_time));
  auto state = impl_->link.captureAppSessionState();
  // A peer may have changed the tempo since; KORVANE's stands.
  if (tempo_ > 0.0 && state.tempo() != tempo_) state.setTempo(tempo_, at);
  state.forceBeatAtTime(aligned_beat(state.beatAtTime(at, QUANTUM), bar_beat, QUANTUM), at,
                        QUANTUM);
  impl_->link.commitAppSessionState(state);
}

std::size_t LinkOutput::peers() const {
  return impl_ && enabled_ ? impl_->peers.load() : 0;
}

}  // namespace korvane
