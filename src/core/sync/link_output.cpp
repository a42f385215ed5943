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
    // The infinite start lets the first round win, and zero rounds leave the offset at 0. Program
    // readings 10.0 and 10.00001 around a Link reading of 12000005 give 12.000005 - 10.000005 =
    // 2.0.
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
  // With quantum 4, beat 7.9 and bar_beat 0 give 4 first, then 8; beat 8.1 and bar_beat 3 give 11
  // first, then 7.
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
    link.enableStartStopSync(true);
  }
};

LinkOutput::LinkOutput(Clock clock, UiTimers* timers) : clock_(std::move(clock)), timers_(timers) {}

LinkOutput::~LinkOutput() {
  if (timers_ && leave_timer_) timers_->cancel(leave_timer_);
  if (impl_) impl_->link.enable(false);
}

void LinkOutput::enable() {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    map_ = LinkClockMap::measure(clock_, [this] { return impl_->link.clock().micros().count(); });
  }
  // A START soon after a STOP finds Link still in the session: it stays.
  if (timers_ && leave_timer_) timers_->cancel(leave_timer_);
  leave_timer_ = 0;
  impl_->link.enable(true);
  enabled_ = true;
}

void LinkOutput::disable() {
  const bool was_playing = enabled_ && playing_;
  enabled_ = false;
  tempo_ = 0.0;
  glide_period_ = 0.0;
  glide_beat_secs_ = 0.0;
  grid_secs_ = 0.0;
  tick_period_ = 0.0;
  crossing_ = 0.0;
  seen_beat_secs_ = 0.0;
  playing_ = false;
  playing_peers_ = 0;
  if (!impl_) return;
  impl_->peers.store(0);
  if (!was_playing) {
    leave();
    return;
  }
  auto state = impl_->link.captureAppSessionState();
  state.setIsPlaying(false, std::chrono::microseconds(map_.to_link_micros(clock_())));
  impl_->link.commitAppSessionState(state);
  if (!timers_) {
    leave();
    return;
  }
  if (leave_timer_) timers_->cancel(leave_timer_);
  leave_timer_ = timers_->start(LEAVE_MS, [this] {
    leave_timer_ = 0;
    leave();
  });
}

void LinkOutput::leave() {
  if (enabled_ || !impl_) return;
  impl_->link.enable(false);
  impl_->peers.store(0);
}

void LinkOutput::set_tempo(double bpm) {
  if (!(bpm > 0.0) || !std::isfinite(bpm)) return;
  tempo_ = bpm;
  if (!enabled_) return;
  // Once the ticks lead, the next one takes the tempo, as the metronome does.
  if (glide_period_ > 0.0) return;
  auto state = impl_->link.captureAppSessionState();
  state.setTempo(bpm, std::chrono::microseconds(map_.to_link_micros(clock_())));
  impl_->link.commitAppSessionState(state);
}

double LinkOutput::session_period(double tick_period) const {
  const bool tick_ok = tick_period > 0.0 && std::isfinite(tick_period);
  if (precise_ && tick_ok) return tick_period;
  if (tempo_ > 0.0) return 60.0 / tempo_;
  return tick_ok ? tick_period : 0.0;
}

void LinkOutput::beat_ticked(double tick_time, int bar_beat, double period_secs) {
  glide(tick_time, bar_beat, period_secs);
}

void LinkOutput::bar_resynced(double tick_time) {
  // The bar moved: forced, on the tempo the tick just set.
  glide_period_ = 0.0;
  glide(tick_time, 0, tick_period_);
}

void LinkOutput::glide(double tick_time, int bar_beat, double tick_period) {
  if (!enabled_ || !std::isfinite(tick_time)) return;
  const std::chrono::microseconds at(map_.to_link_micros(tick_time));
  auto state = impl_->link.captureAppSessionState();
  double period = session_period(tick_period);
  if (!(period > 0.0)) period = glide_beat_secs_ > 0.0 ? glide_beat_secs_ : 60.0 / state.tempo();
  const double current = state.beatAtTime(at, QUANTUM);
  const double target = aligned_beat(current, bar_beat, QUANTUM);
  const double behind = target - current;
  const double behind_secs = std::abs(behind) * period;
  // KORVANE leads: a tempo a peer set is overruled at once.
  const bool peer_tempo =
      glide_beat_secs_ > 0.0 &&
      std::abs(state.tempo() * glide_beat_secs_ / 60.0 - 1.0) > PEER_TEMPO_SHARE;
  const bool new_tempo = std::abs(period - glide_period_) > GLIDE_TEMPO_MOVE * glide_period_;
  const double snap = grid_secs_ + SNAP_SECS;
  double beat_secs = period;
  // Where the session crosses this beat (at the tick when forced), for the interval a peer sees.
  double crossing = tick_time;
  if (glide_period_ <= 0.0 || std::abs(behind) > FORCE_BEATS || peer_tempo) {
    state.setTempo(60.0 / period, at);
    state.forceBeatAtTime(target, at, QUANTUM);
    seen_beat_secs_ = 0.0;
    crossing_ = tick_time;
  } else if (behind_secs <= snap && (new_tempo || std::abs(period - glide_beat_secs_) <= snap) &&
             !(seen_beat_secs_ > 0.0 &&
               std::abs((tick_time - crossing_) - seen_beat_secs_) > GLIDE_MAX_STEP_SECS)) {
    // In phase but for the grid's rounding: back on the session's own tempo.
    state.setTempo(60.0 / period, at);
    state.forceBeatAtTime(target, at, QUANTUM);
  } else {
    // A session beat of base / (1 + share) gains the share over the coming beat; its length
    // moves from the last one by at most the step, unless the beat clock took a new tempo. The
    // base is the tick's period, so the glide closes on the ticks as they come (the standard
    // clock's lie off the session's period by the grid's rounding).
    const bool tick_ok = tick_period > 0.0 && std::isfinite(tick_period);
    const double base = tick_ok ? tick_period : period;
    const double share = glide_share(behind, GLIDE_MAX_STEP_SECS / base);
    beat_secs = base / (1.0 + share);
    if (!new_tempo) {
      beat_secs = std::clamp(beat_secs, glide_beat_secs_ - GLIDE_MAX_STEP_SECS,
                             glide_beat_secs_ + GLIDE_MAX_STEP_SECS);
    }
    state.setTempo(60.0 / beat_secs, at);
    crossing = tick_time + behind * (behind > 0.0 ? beat_secs : glide_beat_secs_);
  }
  if (crossing_ > 0.0 && crossing != crossing_) seen_beat_secs_ = crossing - crossing_;
  crossing_ = crossing;
  // Playing from the first tick after the enable; given again after a join, and a peer that
  // stopped it is overruled as its tempo would be.
  const std::size_t peers = impl_->peers.load();
  if (!playing_ || !state.isPlaying() || peers > playing_peers_) state.setIsPlaying(true, at);
  playing_ = true;
  playing_peers_ = peers;
  const bool tick_ok = tick_period > 0.0 && std::isfinite(tick_period);
  grid_secs_ = tick_ok ? std::abs(tick_period - period) : 0.0;
  tick_period_ = tick_ok ? tick_period : 0.0;
  glide_period_ = period;
  glide_beat_secs_ = beat_secs;
  impl_->link.commitAppSessionState(state);
}

std::size_t LinkOutput::peers() const {
  return impl_ && enabled_ ? impl_->peers.load() : 0;
}

}  // namespace korvane
