// OscSender turns the program's three outputs (the current BPM, a beat tick and a resync tick)
// into OSC messages for every enabled target record, over UDP or TCP, and keeps TCP targets
// connected: a TCP target that cannot be reached or whose write fails is marked failed,
// reported, and retried every TCP_RETRY_SECS by the sender's one reconnect thread. An empty
// `bpm_path`, `beat_path` or `resync_path` turns that message off for the target.
//
// Per target, `latency_ms` (default 0) sends the /beat that much before the metronome's beat, or
// after it when negative, by at most one beat period either way; `timetag` (default false) sends
// it as an OSC bundle whose time tag is the beat's instant, so a receiver that honours time tags
// fires on the beat itself.
//
// Per target, `state_path` and `conf_path` (absent or empty = off) carry the tracker's state as an
// OSC string and its confidence as a float 0…1; an address that is not a valid OSC address
// (osc::valid_address) counts as off, so a hand-edited file cannot fail a TCP target. Early and
// late beats are one-shot UI timers, set from the metronome's next tick (schedule_beat); a beat
// whose early send has gone out is not sent again when a phase correction then moves it.
//
// Per target, `beat_value` picks what /beat carries (TargetRecord::BeatValue): int32 1, the
// beat's place in the bar as int32 1…4, or a pulse, float32 1.0 and then float32 0.0 `pulse_ms`
// later (at most half a beat period, so the next rise is always a rise) on the beat timers. The
// 0.0 follows its own 1.0, early or late alike, and a time-tagged one is tagged its pulse length
// after the beat's instant.
//
// A TCP target that the reconnect thread connects (a retry, or a first attempt in the
// background) is owed the current tempo and state: welcome_connected() sends them to it alone.
//
// Threads: construction, tick(), schedule_beat, the send_* calls and the beat timers belong to
// the UI thread; no call blocks it except the constructor, which makes the name lookups of all
// targets and (unless it hands them to the reconnect thread) the first connection attempts of
// all TCP targets side by side, within TCP_CONNECT_TIMEOUT_SECS in all. Lookups of host names run
// on helper threads, so one that never returns cannot hold START either. Every retry of a sender is
// made by one detached reconnect thread, started at the first retry that falls due: however many
// targets are down, a retry round costs one thread and at most TCP_CONNECTS_AT_ONCE sockets at a
// time. The thread shares ownership of its entries and of the callbacks; when the sender goes, it
// still makes the retries already handed to it, reports them, and ends. on_tcp_status may therefore
// be called on the UI thread or on the reconnect thread; on_send is called on the UI thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beat/ui_timer.h"
#include "core/clock.h"
#include "core/config/json.h"
#include "core/config/target_record.h"
#include "core/osc/tcp_socket.h"

namespace korvane {

// Whether the sender can open the record's destination: an `ip` that net::usable_host takes and
// a whole `port` in 1…65535. A target that cannot gets no messages (a TCP one is reported
// failed at every attempt); the main window marks its dot failed.
bool target_opens(const TargetRecord& record);

class OscSender {
 public:
  using SendCallback = std::function<void(const std::string& label)>;
  using TcpStatusCallback = std::function<void(const std::string& label, bool connected)>;

  // From a failure (or from the start of a retry) to the next allowed retry.
  static constexpr double TCP_RETRY_SECS = 15.0;
  // A connection attempt, name lookup included, gives up after this, and so do the first
  // attempts all together, so START holds the window only briefly.
  static constexpr double TCP_CONNECT_TIMEOUT_SECS = 1.0;
  // Connection attempts the reconnect thread runs side by side, so that targets that never
  // answer cost one time-out per this many of them, and no more sockets than this are open for
  // retries at once.
  static constexpr std::size_t TCP_CONNECTS_AT_ONCE = 32;

  // Where the first connection attempts of the TCP targets are made.
  enum class FirstConnect {
    kNow,           // in the constructor, which waits for them
    kInBackground,  // on the reconnect thread, so a sender swapped in mid-run never waits
  };

  // Opens the targets in record order. With kNow a TCP target's first connection attempt is
  // made here, and its report comes before the constructor returns, in record order; with
  // kInBackground it is handed to the reconnect thread at once and reported from there, and
  // the target gets nothing until it is connected. Either callback may be empty. `resolver`
  // stands in for the system's name lookups (tests).
  OscSender(const json::Array& targets, SendCallback on_send, TcpStatusCallback on_tcp_status,
            Clock clock = system_clock(), net::Resolver resolver = {},
            FirstConnect first_connect = FirstConnect::kNow);
  ~OscSender();
  OscSender(const OscSender&) = delete;
  OscSender& operator=(const OscSender&) = delete;

  // Hands every failed TCP target whose retry is due to the reconnect thread; never waits for
  // a connection attempt.
  void tick();
  // Each sends one message to every target that wants it: all UDP targets first, then the TCP
  // targets, each in record order. At a beat, a target with a lead whose beat went out early
  // gets nothing more, one whose early send is still pending gets it now, and one with a
  // negative latency gets it that long after.
  void send_bpm(double bpm);
  // `bar_beat` is the beat's place in the bar, 0 = the downbeat; send_beat() counts it the bar's
  // first.
  void send_beat() { send_bar_beat(0); }
  void send_bar_beat(int bar_beat);
  void send_resync();
  // The tracker's state text ("locked", "held", "free", "stopped") to every target with a
  // `state_path`, and the confidence, clamped to 0…1, to every target with a `conf_path`; a
  // confidence that is not finite is not sent.
  void send_state(std::string_view text);
  void send_confidence(double confidence);
  // To each TCP target connected by the reconnect thread since the last call, and to it alone:
  // the BPM message for `bpm` (as send_bpm builds it for that target; none without a tempo) and
  // the state message for `state`. Called when its connected report is handled.
  void welcome_connected(std::optional<double> bpm, std::string_view state);

  // The metronome's next beat on the one clock, each time it is set (start, correction, after
  // each tick; `period_secs` is the beat period then), or nothing when its pending tick was
  // cancelled. Sets the early sends of the targets with a lead for that beat on `timers`, which
  // also carry the late sends of the following ticks; before the first call every beat goes out
  // at its tick. `timers` must outlive the pending sends' firing or drop them: a send that
  // fires after the sender is gone does nothing.
  // `bar_beat` is that beat's place in the bar (0 = the downbeat).
  void schedule_beat(std::optional<double> beat_time, double period_secs, UiTimers& timers,
                     int bar_beat = 0);

  // Takes over the coming beat from the sender this one replaces mid-run: a target of this
  // sender with the same label and latency as one of `old` (paired in record order) counts its
  // early send as gone when the old one's went, and gets the late sends still pending in the
  // old one at their times. The pending beat sends of `old` are dropped; its pulses still up are
  // ended at once, so no receiver is left high.
  void take_beats_from(OscSender& old);

  // The NTP seconds (system clock) of an instant on the sender's clock, from the offset between
  // the two clocks taken once, at construction.
  double _ntp_time(double clock_time) const { return clock_time + ntp_offset_; }

  // The float32 sent to one target for `bpm`: the BPM itself, or mapped from
  // [bpm_norm_min, bpm_norm_max] onto [0, 1] and clamped. Nothing when it is not a finite
  // float (a non-finite input, an empty range), which counts as a failed send.
  static std::optional<float> _bpm_value(double bpm, const TargetRecord& record);

 private:
  enum class Kind { kBpm, kBeat, kPulseEnd, kResync, kState, kConfidence };

  // What reconnect threads share with the sender, so they can outlive it.
  struct Shared {
    SendCallback on_send;
    TcpStatusCallback on_tcp_status;
    Clock clock;
    net::Resolver resolver;
  };

  // A target's beat timing, from its record, and its early send for the coming beat.
  struct BeatTiming {
    double latency_secs = 0.0;  // finite; > 0 before the beat, < 0 after it
    bool timetag = false;
    bool sent_early = false;  // the coming beat's early send went out
    std::optional<UiTimers::Id> early_id;
    struct Late {
      UiTimers::Id id;
      double at;  // on the clock
      double beat_time;
      int bar_beat;
    };
    std::vector<Late> late;  // pending late sends, for a sender that takes them over
    struct PulseEnd {
      UiTimers::Id id;
      double tag_time;  // the instant a time tag carries
    };
    std::vector<PulseEnd> pulse_ends;  // pulses up, each waiting for its 0.0
    static BeatTiming of(const TargetRecord& record);
  };

  struct UdpTarget {
    TargetRecord target;
    std::string label;
    net::UdpSocket client;
    BeatTiming beat;
  };

  // Shared by the UI thread and the reconnect thread. `failed` hands `client` over: while it is
  // true only the reconnect thread sets `client`; while it is false only the UI thread uses and
  // releases it. The reconnect thread publishes `client` before clearing `failed`.
  struct TcpEntry {
    TargetRecord target;
    std::string label;
    std::optional<net::TcpStream> client;
    std::atomic<bool> failed{false};
    std::atomic<double> next_retry{0.0};    // UI thread and reconnect thread write
    std::atomic<bool> reconnecting{false};  // UI thread sets, the reconnect thread clears
    std::atomic<bool> welcome_owed{false};  // the reconnect thread sets, the UI thread clears
    // Orders a change of `failed` with its report, so that a connected report can never
    // overtake the failure that follows it. Never held during a connection attempt.
    std::mutex report_mutex;
    BeatTiming beat;  // UI thread only
  };

  // `value` is the BPM, the confidence or the beat's place in the bar, `text` the state.
  void _send(Kind kind, double value, std::string_view text = {});
  // One message to one target, counted over the UDP targets and then the TCP ones; a beat with
  // `beat_time` goes as a bundle tagged with it when the target asks for time tags (a pulse's
  // end with the instant it ends at). A pulse that rises sets its end. False when nothing went.
  bool _send_to(std::size_t index, Kind kind, double value, std::optional<double> beat_time,
                std::string_view text = {});
  // Sends now the 0.0 of every pulse still up.
  void _end_pulses_now(bool cancel_timers);
  // The same for one target; a time tag no later than `before`, when given.
  void _end_pulses_of(std::size_t index, bool cancel_timers,
                      std::optional<double> before = std::nullopt);
  // A pulse's length for a target: its `pulse_ms` (the default when not a positive number), at
  // most half the beat period.
  double _pulse_secs(const TargetRecord& record) const;
  // Sets the 0.0 of a pulse that rose for the beat at `beat_instant`.
  void _start_pulse_end(std::size_t index, double beat_instant);
  std::size_t _target_count() const { return _udp.size() + _tcp.size(); }
  const TargetRecord& _record(std::size_t index) const;
  BeatTiming& _timing(std::size_t index);
  // Starts a one-shot send of the beat at `beat_time` to one target at clock time `at`.
  UiTimers::Id _start_beat_timer(std::size_t index, double at, double beat_time, int bar_beat,
                                 bool early);
  // Takes the outcome of a connection attempt (`stream` empty when it failed) and reports it.
  // `welcome`: a connection owes the current tempo and state (not the constructor's, which come
  // before anything is sent).
  static void _settle_attempt(TcpEntry& entry, const Shared& shared,
                              std::optional<net::TcpStream> stream, bool welcome);
  static void _mark_failed(TcpEntry& entry, const Shared& shared);
  // One retry of each entry, TCP_CONNECTS_AT_ONCE side by side; each ends with `reconnecting`
  // cleared.
  static void _reconnect_worker(const std::vector<std::shared_ptr<TcpEntry>>& entries,
                                const Shared& shared);

  // The retries due, handed from tick() to the reconnect thread, which shares it.
  struct RetryQueue;
  // Starts the reconnect thread; false when no thread could be started.
  bool _start_reconnector();
  // Hands every TCP target's first attempt to the reconnect thread.
  void _connect_in_background();

  std::vector<UdpTarget> _udp;
  std::vector<std::shared_ptr<TcpEntry>> _tcp;
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<RetryQueue> retries_;  // once the reconnect thread runs
  double ntp_offset_ = 0.0;
  UiTimers* beat_timers_ = nullptr;     // from the latest schedule_beat
  std::optional<double> planned_beat_;  // the coming beat, while the metronome has one
  double beat_period_ = 0.0;
  double pulse_period_ = 0.0;  // the latest known beat period, kept when a tick is cancelled
  // Pending beat timers hold it weakly and do nothing once it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace korvane
