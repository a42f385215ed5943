// The tracker's state from the tempo control's own state (LOCK with and without a deadline, the
// auto-lock, the tap hold with and without one, the multiplier, STOP), and that each state goes
// out once, when it changes. Driven in simulated time as the controller drives it: the state is
// offered after every operation and on every poll pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/tempo_control.h"
#include "core/beat/tracker_state.h"

namespace korvane {
namespace {

constexpr double T0 = 500.0;

struct Output final : TempoOutput {
  bool has_sender() const override { return true; }
  void send_bpm(double) override {}
  void send_beat() override {}
  void send_resync() override {}
};

struct View final : TempoView {
  std::string status;
  void show_bpm_text(const std::string&) override {}
  void show_lock_button(const LockLook&) override {}
  void show_multiplier_buttons(const ButtonColours&) override {}
  std::string status_text() const override { return status; }
  void set_status(const std::string& text) override { status = text; }
  void set_status_transient(const std::string& text) override { status = text; }
};

enum class Op { kStart, kStop, kLock, kTap, kMul2, kBpm, kAutoOn, kAutoOff, kPoll, kTapHold0 };

struct Step {
  double t;  // seconds after T0
  Op op;
  const char* sent;  // the text that goes out after it, or nullptr
};

TEST(TrackerState, FollowsLockAutoLockTapHoldTheirDeadlinesAndStopAndIsSentOnlyOnChange) {
  // Tap hold 4 s, lock deadline 8 s; "tap hold 0" switches the tap hold to "until STOP".
  const Step steps[] = {
      {0.0, Op::kPoll, "stopped"},  // before any run
      {0.5, Op::kTap, nullptr},     // taps while stopped change nothing
      {1.0, Op::kTap, nullptr},
      {2.0, Op::kStart, "held"},  // the tap hold from before START still holds
      {5.0, Op::kPoll, "free"},   // its deadline, 4 s after the second tap
      {6.0, Op::kBpm, nullptr},
      {6.5, Op::kMul2, nullptr},  // the multiplier scales the tempo, detection still drives it
      {7.0, Op::kLock, "locked"},
      {8.0, Op::kTap, nullptr},
      {8.5, Op::kTap, nullptr},  // a tap while locked: the lock holds the tap tempo
      {9.0, Op::kLock, "held"},  // unlocked, the tap hold (until 12.5) is left
      {12.4, Op::kPoll, nullptr},
      {12.5, Op::kPoll, "free"},
      {13.0, Op::kAutoOn, "locked"},  // low confidence
      {14.0, Op::kTap, nullptr},
      {14.5, Op::kTap, "held"},     // the gate does not look at the auto-lock during a tap hold
      {18.5, Op::kPoll, "locked"},  // the auto-lock is still on
      {19.0, Op::kAutoOff, "free"},
      {20.0, Op::kLock, "locked"},  // deadline at 28
      {27.9, Op::kPoll, nullptr},
      {28.0, Op::kPoll,
       "free"},  // the next value passes, though the gate clears the lock only then
      {28.5, Op::kBpm, nullptr},
      {29.0, Op::kLock, "locked"},
      {30.0, Op::kStop, "stopped"},
      {31.0, Op::kLock, nullptr},  // LOCK while stopped
      {32.0, Op::kStart, "locked"},
      {33.0, Op::kLock, "free"},
      {34.0, Op::kTapHold0, nullptr},
      {35.0, Op::kTap, nullptr},
      {35.5, Op::kTap, "held"},
      {9000.0, Op::kPoll, nullptr},  // held until STOP
      {9001.0, Op::kStop, "stopped"},
      {9002.0, Op::kStop, nullptr},
  };

  ManualTimers timers{T0};
  OverrideSettings settings{0.0, 4.0, 8.0};
  bool auto_locked = false;
  bool running = false;
  Output out;
  View view;
  TempoControl tc{timers, out, view,
                  TempoInputs{timers.clock(), [&] { return settings; }, [&] { return auto_locked; },
                              [] { return 0.1; }}};
  std::vector<std::string> sent;
  TrackerStateReport report{
      [&](TrackerState s) { sent.push_back(std::string(tracker_state_text(s))); }};

  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    timers.advance_to(T0 + s.t);
    switch (s.op) {
      case Op::kStart:
        running = true;
        break;
      case Op::kStop:
        running = false;
        auto_locked = false;  // the window drops the run's monitor data
        tc.reset_for_stop();
        break;
      case Op::kLock:
        tc._toggle_lock();
        break;
      case Op::kTap:
        tc._tap();
        break;
      case Op::kMul2:
        tc._bpm_mul2();
        break;
      case Op::kBpm:
        tc._on_bpm_update(120.0);
        break;
      case Op::kAutoOn:
        auto_locked = true;
        break;
      case Op::kAutoOff:
        auto_locked = false;
        break;
      case Op::kTapHold0:
        settings.tap_override_secs = 0.0;
        break;
      case Op::kPoll:
        break;
    }
    const std::size_t before = sent.size();
    report.offer(tracker_state(tc, timers.now(), auto_locked, running));
    // A second offer at the same instant never repeats it.
    report.offer(tracker_state(tc, timers.now(), auto_locked, running));
    if (s.sent) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), s.sent);
    } else {
      EXPECT_EQ(sent.size(), before) << "sent " << sent.back();
    }
  }
}

}  // namespace
}  // namespace korvane
