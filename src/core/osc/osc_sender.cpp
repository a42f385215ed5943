#include "core/osc/osc_sender.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/config/config.h"
#include "core/config/number_text.h"
#include "core/osc/osc_wire.h"
#include "core/thread_name.h"

namespace korvane {
namespace {

constexpr int MIN_PORT = 1;
constexpr int MAX_PORT = 65535;

struct Destination {
  std::string host;
  std::uint16_t port;
};

// The `ip` text when it is an address the sender takes and a whole `port` within range, or
// nothing: such a target cannot be opened.
std::optional<Destination> destination_of(const TargetRecord& record) {
  if (!record.ip || !net::usable_host(*record.ip) || !record.port) return std::nullopt;
  const double p = record.port->as_double();
  if (!(p >= MIN_PORT && p <= MAX_PORT) || p != std::floor(p)) return std::nullopt;
  return Destination{*record.ip, static_cast<std::uint16_t>(p)};
}

}  // namespace

bool target_opens(const TargetRecord& record) { return destination_of(record).has_value(); }

std::optional<float> OscSender::_bpm_value(double bpm, const TargetRecord& record) {
  if (!std::isfinite(bpm)) return std::nullopt;
  double value = bpm;
  if (record.bpm_normalize) {
    const double lo = record.bpm_norm_min;
    const double hi = record.bpm_norm_max;
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi == lo) return std::nullopt;
    // hi < lo maps downward. A quotient that overflows still clamps to 0 or 1; only inf/inf
    // (bounds at the ends of the double range) leaves no value.
    const double ratio = (bpm - lo) / (hi - lo);
    if (std::isnan(ratio)) return std::nullopt;
    value = std::min(1.0, std::max(0.0, ratio));
  }
  if (std::fabs(value) > FLT_MAX) return std::nullopt;
  return static_cast<float>(value);
}

OscSender::OscSender(const json::Array& targets, SendCallback on_send,
                     TcpStatusCallback on_tcp_status, Clock clock, net::Resolver resolver,
                     FirstConnect first_connect)
    : shared_(std::make_shared<const Shared>(Shared{std::move(on_send), std::move(on_tcp_status),
                                                    clock ? std::move(clock) : system_clock(),
                                                    std::move(resolver)})) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(
                                                  duration<double>(TCP_CONNECT_TIMEOUT_SECS));
  struct PendingUdp {
    TargetRecord target;
    std::string label;
    net::Lookup lookup;
  };
  std::vector<PendingUdp> udp;
  std::vector<net::TcpStream::Request> requests;
  std::vector<std::size_t> requested;  // the `_tcp` index of each request

  for (const json::Value& value : targets) {
    TargetRecord record = TargetRecord::parse(value);
    if (!record.enabled) continue;
    std::string label = record.label;
    const auto dest = destination_of(record);
    if (record.tcp) {
      auto entry = std::make_shared<TcpEntry>();
      entry->beat = BeatTiming::of(record);
      entry->target = std::move(record);
      entry->label = std::move(label);
      _tcp.push_back(entry);
      if (dest) {
        requested.push_back(_tcp.size() - 1);
        requests.push_back({dest->host, dest->port});
      }
      continue;
    }
    // A UDP target that cannot be opened is dropped without a word: UDP failures go unreported.
    if (!dest) continue;
    udp.push_back({std::move(record), std::move(label),
                   net::Lookup(dest->host, dest->port, net::Transport::kUdp, shared_->resolver)});
  }

  if (first_connect == FirstConnect::kInBackground) {
    _connect_in_background();
  } else {
    // All first attempts at once: targets that never answer share one time-out instead of each
    // adding its own to START.
    std::vector<std::optional<net::TcpStream>> streams(_tcp.size());
    auto connected = net::TcpStream::connect_all(requests, deadline, shared_->resolver);
    for (std::size_t k = 0; k < requested.size(); ++k) {
      streams[requested[k]] = std::move(connected[k]);
    }
    for (std::size_t i = 0; i < _tcp.size(); ++i) {
      _settle_attempt(*_tcp[i], *shared_, std::move(streams[i]), /*welcome=*/false);
    }
  }

  for (PendingUdp& pending : udp) {
    pending.lookup.wait(deadline);  // ran alongside the TCP attempts, so little or no wait
    auto client = net::UdpSocket::open(pending.lookup.endpoints());
    if (!client) continue;
    BeatTiming timing = BeatTiming::of(pending.target);
    _udp.push_back(
        UdpTarget{std::move(pending.target), std::move(pending.label), std::move(*client), timing});
  }
  // Once: the tags of every beat then follow the one clock, never a system clock that jumps.
  ntp_offset_ = osc::ntp_now() - shared_->clock();
}

struct OscSender::RetryQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<TcpEntry>> due;
  bool sender_gone = false;
};

// The reconnect thread keeps its entries alive and is not waited for: it makes the retries it
// was given, then ends.
OscSender::~OscSender() {
  // Its timers do nothing once it is gone (and may be gone first), and a desk must not be left
  // holding a 1.0.
  _end_pulses_now(/*cancel_timers=*/false);
  if (!retries_) return;
  std::lock_guard lock(retries_->mutex);
  retries_->sender_gone = true;
  retries_->wake.notify_all();
}

bool OscSender::_start_reconnector() {
  auto queue = std::make_shared<RetryQueue>();
  try {
    std::thread([queue, shared = shared_] {
      name_this_thread("kv-tcp-retry");
      for (;;) {
        std::vector<std::shared_ptr<TcpEntry>> batch;
        {
          std::unique_lock lock(queue->mutex);
          queue->wake.wait(lock, [&] { return queue->sender_gone || !queue->due.empty(); });
          if (queue->due.empty()) return;  // the sender is gone and nothing is left
          while (!queue->due.empty() && batch.size() < TCP_CONNECTS_AT_ONCE) {
            batch.push_back(std::move(queue->due.front()));
            queue->due.pop_front();
          }
        }
        _reconnect_worker(batch, *shared);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  retries_ = std::move(queue);
  return true;
}

void OscSender::_connect_in_background() {
  if (_tcp.empty()) return;
  // Each entry starts as failed so that the reconnect thread owns its client, exactly as a
  // retry; the retry path then connects, publishes and reports it. No report until then.
  const double now = shared_->clock();
  for (const auto& entry : _tcp) {
    entry->next_retry.store(now + TCP_RETRY_SECS);
    entry->failed.store(true);
  }
  if (!_start_reconnector()) {
    for (const auto& entry : _tcp) _settle_attempt(*entry, *shared_, std::nullopt, false);
    return;
  }
  std::lock_guard lock(retries_->mutex);
  for (const auto& entry : _tcp) {
    entry->reconnecting.store(true);
    retries_->due.push_back(entry);
  }
  retries_->wake.notify_one();
}

void OscSender::tick() {
  const double now = shared_->clock();
  std::vector<std::shared_ptr<TcpEntry>> due;
  for (const auto& entry : _tcp) {
    if (!entry->failed.load() || entry->reconnecting.load() || now < entry->next_retry.load()) {
      continue;
    }
    due.push_back(entry);
  }
  if (due.empty()) return;
  // Re-armed as they are handed over, so none is queued twice while its attempt waits or runs;
  // without a thread now, the next try comes a retry period later.
  for (const auto& entry : due) entry->next_retry.store(now + TCP_RETRY_SECS);
  if (!retries_ && !_start_reconnector()) return;
  std::lock_guard lock(retries_->mutex);
  for (auto& entry : due) {
    entry->reconnecting.store(true);
    retries_->due.push_back(std::move(entry));
  }
  retries_->wake.notify_one();
}

void OscSender::send_bpm(double bpm) {
  _send(Kind::kBpm, bpm);
}
void OscSender::send_resync() {
  _send(Kind::kResync, 0.0);
}

void OscSender::send_state(std::string_view text) {
  _send(Kind::kState, 0.0, text);
}
void OscSender::send_confidence(double confidence) {
  if (!std::isfinite(confidence)) return;
  _send(Kind::kConfidence, std::clamp(confidence, 0.0, 1.0));
}

void OscSender::welcome_connected(std::optional<double> bpm, std::string_view state) {
  for (std::size_t k = 0; k < _tcp.size(); ++k) {
    if (!_tcp[k]->welcome_owed.exchange(false)) continue;
    const std::size_t index = _udp.size() + k;
    if (bpm) _send_to(index, Kind::kBpm, *bpm, std::nullopt);
    _send_to(index, Kind::kState, 0.0, std::nullopt, state);
  }
}

void OscSender::_send(Kind kind, double value, std::string_view text) {
  for (std::size_t i = 0; i < _target_count(); ++i) _send_to(i, kind, value, std::nullopt, text);
}

const TargetRecord& OscSender::_record(std::size_t index) const {
  return index < _udp.size() ? _udp[index].target : _tcp[index - _udp.size()]->target;
}

OscSender::BeatTiming& OscSender::_timing(std::size_t index) {
  return index < _udp.size() ? _udp[index].beat : _tcp[index - _udp.size()]->beat;
}

OscSender::BeatTiming OscSender::BeatTiming::of(const TargetRecord& record) {
  BeatTiming t;
  const double ms = record.latency_ms;
  t.latency_secs = std::isfinite(ms) ? ms / 1000.0 : 0.0;
  t.timetag = record.timetag;
  return t;
}

bool OscSender::_send_to(std::size_t index, Kind kind, double value,
                         std::optional<double> beat_time, std::string_view text) {
  const TargetRecord& target = _record(index);
  bool on = true;
  const std::string* path = &target.bpm_path;
  if (kind == Kind::kBpm) {
    on = target.send_bpm;
  } else if (kind == Kind::kBeat || kind == Kind::kPulseEnd) {
    on = target.send_beat;
    path = &target.beat_path;
  } else if (kind == Kind::kResync) {
    on = target.send_resync;
    path = &target.resync_path;
  } else {
    // No switch of their own: the address alone turns them on.
    path = kind == Kind::kState ? &target.state_path : &target.conf_path;
  }
  const bool beat = kind == Kind::kBeat || kind == Kind::kPulseEnd;
  const bool own_switch = kind == Kind::kBpm || beat || kind == Kind::kResync;
  if (!on) return false;
  const std::string& address = *path;
  // An empty address means the message is off: not a failed send, and never a message with an
  // empty address.
  if (address.empty()) return false;
  if (!own_switch && !osc::valid_address(address)) return false;  // off, not a failed send

  // Built per target: each record has its own address and, for the BPM, its own value.
  const auto packet_for = [&](const TargetRecord& record,
                              const BeatTiming& timing) -> std::optional<osc::Packet> {
    osc::Argument argument = std::int32_t{1};
    if (kind == Kind::kBpm) {
      const auto bpm = _bpm_value(value, record);
      if (!bpm) return std::nullopt;
      argument = *bpm;
    } else if (kind == Kind::kConfidence) {
      argument = static_cast<float>(value);
    } else if (kind == Kind::kState) {
      argument = std::string(text);
    } else if (kind == Kind::kPulseEnd) {
      argument = 0.0f;
    } else if (kind == Kind::kBeat && record.beat_value == TargetRecord::BeatValue::kPulse) {
      argument = 1.0f;
    } else if (kind == Kind::kBeat && record.beat_value == TargetRecord::BeatValue::kBarBeat) {
      const int place = static_cast<int>(value);
      argument = std::int32_t{1 + (place >= 0 && place < 4 ? place : 0)};
    }
    if (beat && timing.timetag) {
      const double instant = beat_time ? *beat_time : shared_->clock();
      return osc::encode_bundle(address, argument, osc::time_tag(_ntp_time(instant)));
    }
    return osc::encode(address, argument);
  };
  const Shared& shared = *shared_;
  const bool pulse = target.beat_value == TargetRecord::BeatValue::kPulse;
  // A beat that comes while the last pulse is still up (RESYNC, a correction) ends it first, so
  // that every beat is a rise.
  if (kind == Kind::kBeat && pulse && !_timing(index).pulse_ends.empty()) {
    _end_pulses_of(index, /*cancel_timers=*/true, beat_time.value_or(shared.clock()));
  }

  if (index < _udp.size()) {
    UdpTarget& udp = _udp[index];
    const auto packet = packet_for(udp.target, udp.beat);
    if (!packet || !udp.client.send(*packet)) return false;
    if (shared.on_send) shared.on_send(udp.label);
  } else {
    TcpEntry& entry = *_tcp[index - _udp.size()];
    // While `failed` is false the client belongs to this thread.
    if (entry.failed.load() || !entry.client) return false;
    const auto packet = packet_for(entry.target, entry.beat);
    if (!packet || !entry.client->write_all_now(osc::slip_frame(*packet))) {
      _mark_failed(entry, shared);
      return false;
    }
    if (shared.on_send) shared.on_send(entry.label);
  }
  if (kind == Kind::kBeat && pulse) {
    _start_pulse_end(index, beat_time.value_or(shared.clock()));
  }
  return true;
}

double OscSender::_pulse_secs(const TargetRecord& record) const {
  double ms = record.pulse_ms;
  if (!std::isfinite(ms) || ms <= 0.0) ms = TargetRecord::DEFAULT_PULSE_MS;
  double secs = ms / 1000.0;
  if (pulse_period_ > 0.0) secs = std::min(secs, pulse_period_ / 2.0);
  return secs;
}

void OscSender::_start_pulse_end(std::size_t index, double beat_instant) {
  const double secs = _pulse_secs(_record(index));
  const double tag_time = beat_instant + secs;
  if (beat_timers_ == nullptr) {
    // No timer service to wait on (no schedule yet): the fall follows at once.
    _send_to(index, Kind::kPulseEnd, 0.0, tag_time);
    return;
  }
  auto id = std::make_shared<UiTimers::Id>(0);
  *id = beat_timers_->start(static_cast<int>(std::lround(secs * 1000.0)),
                            [this, alive = std::weak_ptr<int>(alive_), index, tag_time, id] {
                              if (alive.expired()) return;
                              std::erase_if(
                                  _timing(index).pulse_ends,
                                  [&](const BeatTiming::PulseEnd& p) { return p.id == *id; });
                              _send_to(index, Kind::kPulseEnd, 0.0, tag_time);
                            });
  _timing(index).pulse_ends.push_back({*id, tag_time});
}

void OscSender::_end_pulses_now(bool cancel_timers) {
  for (std::size_t i = 0; i < _target_count(); ++i) _end_pulses_of(i, cancel_timers);
}

void OscSender::_end_pulses_of(std::size_t index, bool cancel_timers,
                               std::optional<double> before) {
  std::vector<BeatTiming::PulseEnd> ends = std::exchange(_timing(index).pulse_ends, {});
  for (const BeatTiming::PulseEnd& p : ends) {
    if (cancel_timers && beat_timers_ != nullptr) beat_timers_->cancel(p.id);
    _send_to(index, Kind::kPulseEnd, 0.0, before ? std::min(p.tag_time, *before) : p.tag_time);
  }
}

UiTimers::Id OscSender::_start_beat_timer(std::size_t index, double at, double beat_time,
                                          int bar_beat, bool early) {
  // Truncated like the metronome's own delays, so a lead keeps its size against the tick.
  const int delay_ms = static_cast<int>(std::max(0.0, (at - shared_->clock()) * 1000.0));
  auto send = [this, alive = std::weak_ptr<int>(alive_), index, beat_time, bar_beat, early] {
    if (alive.expired()) return;
    BeatTiming& timing = _timing(index);
    if (early) {
      timing.early_id.reset();
      timing.sent_early = true;
    } else {
      std::erase_if(timing.late,
                    [&](const BeatTiming::Late& l) { return l.beat_time == beat_time; });
    }
    _send_to(index, Kind::kBeat, bar_beat, beat_time);
  };
  const UiTimers::Id id = beat_timers_->start(delay_ms, std::move(send));
  if (!early) _timing(index).late.push_back({id, at, beat_time, bar_beat});
  return id;
}

void OscSender::take_beats_from(OscSender& old) {
  // What the old sender knows of the coming beat is per target, so it is carried over per
  // target: a pairing by label and latency stands for "the same target", and a target whose
  // latency changed starts afresh.
  std::vector<bool> taken(old._target_count(), false);
  old._end_pulses_now(/*cancel_timers=*/true);
  beat_timers_ = old.beat_timers_;
  planned_beat_ = old.planned_beat_;
  beat_period_ = old.beat_period_;
  pulse_period_ = old.pulse_period_;
  for (std::size_t i = 0; i < _target_count(); ++i) {
    BeatTiming& mine = _timing(i);
    const std::string& label = i < _udp.size() ? _udp[i].label : _tcp[i - _udp.size()]->label;
    for (std::size_t j = 0; j < old._target_count(); ++j) {
      const BeatTiming& theirs = old._timing(j);
      const std::string& old_label =
          j < old._udp.size() ? old._udp[j].label : old._tcp[j - old._udp.size()]->label;
      if (taken[j] || old_label != label || theirs.latency_secs != mine.latency_secs) continue;
      taken[j] = true;
      mine.sent_early = theirs.sent_early;
      if (beat_timers_ != nullptr) {
        for (const BeatTiming::Late& l : theirs.late) {
          _start_beat_timer(i, l.at, l.beat_time, l.bar_beat, /*early=*/false);
        }
      }
      break;
    }
  }
  // The old sender's pending beats would otherwise fire while it lives.
  for (std::size_t j = 0; j < old._target_count(); ++j) {
    BeatTiming& theirs = old._timing(j);
    if (old.beat_timers_ != nullptr) {
      if (theirs.early_id) old.beat_timers_->cancel(*theirs.early_id);
      for (const BeatTiming::Late& l : theirs.late) old.beat_timers_->cancel(l.id);
    }
    theirs.early_id.reset();
    theirs.late.clear();
  }
  old.planned_beat_.reset();
}

void OscSender::schedule_beat(std::optional<double> beat_time, double period_secs, UiTimers& timers,
                              int bar_beat) {
  for (std::size_t i = 0; i < _target_count(); ++i) {
    BeatTiming& timing = _timing(i);
    if (timing.early_id && beat_timers_ != nullptr) beat_timers_->cancel(*timing.early_id);
    timing.early_id.reset();
  }
  beat_timers_ = &timers;
  planned_beat_ = beat_time;
  beat_period_ = std::isfinite(period_secs) && period_secs > 0.0 ? period_secs : 0.0;
  if (beat_period_ > 0.0) pulse_period_ = beat_period_;
  if (!beat_time || !std::isfinite(*beat_time)) {
    planned_beat_.reset();
    return;
  }

  const double now = shared_->clock();
  for (std::size_t i = 0; i < _target_count(); ++i) {
    BeatTiming& timing = _timing(i);
    // Sent already for this beat: a correction that came later moves only the other targets.
    if (timing.latency_secs <= 0.0 || timing.sent_early) continue;
    if (!_record(i).send_beat) continue;
    // The metronome knows one beat ahead, so a lead of a period or more goes out at once.
    const double at = *beat_time - std::min(timing.latency_secs, beat_period_);
    if (at <= now) {
      timing.sent_early = true;
      _send_to(i, Kind::kBeat, bar_beat, *beat_time);
    } else {
      timing.early_id = _start_beat_timer(i, at, *beat_time, bar_beat, /*early=*/true);
    }
  }
}

void OscSender::send_bar_beat(int bar_beat) {
  const double now = shared_->clock();
  const double beat_time = planned_beat_.value_or(now);
  planned_beat_.reset();
  for (std::size_t i = 0; i < _target_count(); ++i) {
    BeatTiming& timing = _timing(i);
    const bool sent_early = std::exchange(timing.sent_early, false);
    if (timing.latency_secs > 0.0) {
      if (sent_early) continue;
      // Its early send did not go (no schedule yet, or the beat came sooner): late beats
      // rather than none.
      if (timing.early_id && beat_timers_ != nullptr) beat_timers_->cancel(*timing.early_id);
      timing.early_id.reset();
    } else if (timing.latency_secs < 0.0 && beat_timers_ != nullptr && beat_period_ > 0.0) {
      const double at = beat_time + std::min(-timing.latency_secs, beat_period_);
      if (at > now) {
        _start_beat_timer(i, at, beat_time, bar_beat, /*early=*/false);
        continue;
      }
    }
    _send_to(i, Kind::kBeat, bar_beat, beat_time);
  }
}

void OscSender::_settle_attempt(TcpEntry& entry, const Shared& shared,
                                std::optional<net::TcpStream> stream, bool welcome) {
  const bool connected = stream.has_value();
  std::lock_guard lock(entry.report_mutex);
  if (connected) {
    entry.client = std::move(stream);  // published before `failed` is cleared
    if (welcome) entry.welcome_owed.store(true);
    entry.failed.store(false);
  } else {
    entry.client.reset();
    entry.next_retry.store(shared.clock() + TCP_RETRY_SECS);
    entry.failed.store(true);
  }
  if (shared.on_tcp_status) shared.on_tcp_status(entry.label, connected);
}

void OscSender::_mark_failed(TcpEntry& entry, const Shared& shared) {
  std::lock_guard lock(entry.report_mutex);
  if (entry.failed.load()) return;  // one failure, one report
  entry.client.reset();
  entry.next_retry.store(shared.clock() + TCP_RETRY_SECS);
  entry.failed.store(true);
  if (shared.on_tcp_status) shared.on_tcp_status(entry.label, false);
}

void OscSender::_reconnect_worker(const std::vector<std::shared_ptr<TcpEntry>>& entries,
                                  const Shared& shared) {
  using namespace std::chrono;
  std::vector<net::TcpStream::Request> requests;
  std::vector<std::size_t> requested;  // the entry of each request
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto dest = destination_of(entries[i]->target)) {
      requests.push_back({dest->host, dest->port});
      requested.push_back(i);
    }
  }
  std::vector<std::optional<net::TcpStream>> streams(entries.size());
  try {
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(
                                                    duration<double>(TCP_CONNECT_TIMEOUT_SECS));
    auto connected = net::TcpStream::connect_all(requests, deadline, shared.resolver);
    for (std::size_t k = 0; k < requested.size(); ++k) {
      streams[requested[k]] = std::move(connected[k]);
    }
  } catch (...) {
    // Out of memory or threads: this round's attempts count as failed.
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      _settle_attempt(*entries[i], shared, std::move(streams[i]), /*welcome=*/true);
    } catch (...) {
      // A report that throws must not end the program from a background thread; the entry's
      // state is already set and the next retry follows as usual.
    }
    entries[i]->reconnecting.store(false);
  }
}

}  // namespace korvane
