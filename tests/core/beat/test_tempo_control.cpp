// The BPM gate, the multiplier, tap tempo, LOCK, the send rule and the blink loop, driven in
// simulated time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/tempo_control.h"

namespace korvane {
namespace {

constexpr double T0 = 1000.0;  // simulated start; offsets below are exact binary fractions

struct Output final : TempoOutput {
  bool sender = true;
  std::vector<double> bpms;
  std::vector<double> shown;  // tempo_shown, which outputs with clocks of their own follow
  bool has_sender() const override { return sender; }
  void send_bpm(double bpm) override { bpms.push_back(bpm); }
  void tempo_shown(double bpm) override { shown.push_back(bpm); }
  void send_beat() override { ADD_FAILURE() << "the tempo control sends no beats"; }
  void send_resync() override { ADD_FAILURE() << "the tempo control sends no resync"; }
};

struct View final : TempoView {
  const ManualTimers* timers = nullptr;
  std::string bpm = "--.-";
  LockLook lock = LOCK_LOOK_FREE;
  ButtonColours multiplier = MULTIPLIER_IDLE;
  std::string status = "Ready.";
  std::vector<std::string> transients;
  struct Shown {
    double t;
    ButtonColours colours;
  };
  std::vector<Shown> multiplier_log, lock_log;

  void show_bpm_text(const std::string& text) override { bpm = text; }
  void show_lock_button(const LockLook& look) override {
    lock = look;
    lock_log.push_back({timers->now() - T0, look.colours});
  }
  void show_multiplier_buttons(const ButtonColours& colours) override {
    multiplier = colours;
    multiplier_log.push_back({timers->now() - T0, colours});
  }
  std::string status_text() const override { return status; }
  void set_status(const std::string& text) override { status = text; }
  void set_status_transient(const std::string& text) override {
    status = text;
    transients.push_back(text);
  }
};

struct Rig {
  ManualTimers timers{T0};
  OverrideSettings settings;  // 0 s, 4 s, 0 s
  bool auto_locked = false;
  double conf = 0.0;
  Output out;
  View view;
  TempoControl tc{timers, out, view,
                  TempoInputs{timers.clock(), [this] { return settings; },
                              [this] { return auto_locked; }, [this] { return conf; }}};

  Rig() { view.timers = &timers; }
  void at(double t) { timers.advance_to(T0 + t); }
  void bpm_at(double t, double bpm) {
    at(t);
    tc._on_bpm_update(bpm);
  }
};

TEST(TempoControl, SendRuleResendsOnlyChangesAndKeepalives) {
  struct Step {
    double t, bpm;
    bool sent;
  };
  const Step steps[] = {
      {0.0, 128.0, true},     // first value of the run
      {5.0, 128.0, false},    // unchanged, keepalive not due
      {9.75, 128.04, false},  // below the change threshold
      {10.0, 128.0, true},    // 10.0 s after the last send
      {11.0, 128.1, true},    // a change of 0.1
      {12.0, 128.0, true},    // and back
      {13.0, 128.0, false},
  };
  Rig r;
  std::vector<double> expected;
  for (const Step& s : steps) {
    r.bpm_at(s.t, s.bpm);
    if (s.sent) expected.push_back(s.bpm);
    EXPECT_EQ(r.out.bpms, expected) << "at " << s.t;
  }
  EXPECT_EQ(r.view.bpm, "128.0");
  EXPECT_EQ(r.tc.metro_period_ms(), 468);  // truncated, not rounded to 469
  EXPECT_EQ(r.tc.last_bpm_send_time(), T0 + 12.0);
}

TEST(TempoControl, WithoutSenderNothingIsSentAndTheBookkeepingWaits) {
  Rig r;
  r.out.sender = false;
  r.bpm_at(0.0, 128.0);
  r.at(1.0);
  r.tc._tap();
  r.at(1.5);
  r.tc._tap();
  EXPECT_EQ(r.view.bpm, "120.0");  // shown all the same
  EXPECT_EQ(r.tc.metro_period_ms(), 500);
  EXPECT_TRUE(r.out.bpms.empty());
  EXPECT_EQ(r.tc.last_sent_bpm(), -1.0);
  EXPECT_EQ(r.tc.last_bpm_send_time(), 0.0);

  // The first START creates the sender: the very next value goes out, although it equals the one
  // shown before and the keepalive is not due.
  r.tc.reset_for_stop();
  r.out.sender = true;
  r.bpm_at(2.0, 120.0);
  EXPECT_EQ(r.out.bpms, std::vector<double>{120.0});
}

TEST(TempoControl, EveryShownTempoReachesTheOutputMultipliedWithOrWithoutSender) {
  Rig r;
  r.out.sender = false;
  r.bpm_at(0.0, 64.0);
  r.tc._bpm_mul2();
  r.bpm_at(1.0, 64.02);  // below the send rule's threshold, still shown
  r.tc._toggle_lock();
  r.bpm_at(2.0, 70.0);  // held by LOCK: not shown, not reported
  r.tc._toggle_lock();
  r.at(3.0);
  r.tc._tap();
  r.at(3.5);
  r.tc._tap();  // 120 BPM tapped, times 2
  EXPECT_EQ(r.out.shown, (std::vector<double>{64.0, 128.04, 240.0}));
  EXPECT_EQ(r.view.bpm, "240.0");
  EXPECT_TRUE(r.out.bpms.empty());
}

TEST(TempoControl, MultiplierPressesMoveTheFactorAndStickAtTheEnds) {
  struct Case {
    std::string presses;  // d = ÷2, m = ×2
    std::vector<double> factors;
  };
  const Case cases[] = {
      {"ddd", {0.5, 0.25, 0.25}},
      {"mmmm", {2.0, 4.0, 4.0, 4.0}},
      {"mdd", {2.0, 1.0, 0.5}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.bpm_at(0.0, 100.0);
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      if (c.presses[i] == 'd') {
        r.tc._bpm_div2();
      } else {
        r.tc._bpm_mul2();
      }
      EXPECT_EQ(r.tc.bpm_factor(), c.factors[i]) << c.presses << " press " << i;
      EXPECT_EQ(r.view.multiplier, c.factors[i] != 1.0 ? MULTIPLIER_ACTIVE : MULTIPLIER_IDLE);
    }
    // A press changes neither the display nor the targets; the next value carries the factor.
    EXPECT_EQ(r.view.bpm, "100.0");
    EXPECT_EQ(r.out.bpms.size(), 1u);
    r.bpm_at(1.0, 100.0);
    EXPECT_EQ(r.view.bpm, TempoControl::bpm_text(100.0 * c.factors.back())) << c.presses;
  }
}

TEST(TempoControl, MultiplierExpiresWithTheFirstValueAfterItsDeadlineAndBlinksBefore) {
  Rig r;
  r.settings.multiplier_override_secs = 8.0;
  r.tc._blink_tick();  // steps at 0, 0.3, 0.6, ...; the first turns the phase on
  r.at(0.5);
  r.tc._bpm_mul2();  // deadline 8.5
  r.bpm_at(1.0, 100.0);
  EXPECT_EQ(r.view.bpm, "200.0");
  r.bpm_at(8.25, 100.0);
  EXPECT_EQ(r.view.bpm, "200.0");
  r.at(9.0);  // the deadline has passed, but no value has come to apply it

  bool saw_off = false;
  for (const View::Shown& s : r.view.multiplier_log) {
    if (s.t < 0.5) continue;
    const bool warning = s.t > 5.5 && s.t < 8.5;
    const bool on_phase = std::lround(s.t / 0.3) % 2 == 0;
    const ButtonColours want = warning && !on_phase ? MULTIPLIER_IDLE : MULTIPLIER_ACTIVE;
    EXPECT_EQ(s.colours, want) << "at " << s.t;
    saw_off |= s.colours == MULTIPLIER_IDLE;
  }
  EXPECT_TRUE(saw_off);

  r.bpm_at(9.0, 100.0);
  EXPECT_EQ(r.view.bpm, "100.0");
  EXPECT_EQ(r.tc.bpm_factor(), 1.0);
  EXPECT_EQ(r.view.multiplier, MULTIPLIER_IDLE);
}

TEST(TempoControl, MultiplierArmedWithoutExpiryEndsOnceTheSettingIsRaised) {
  Rig r;
  r.tc._blink_tick();
  r.settings.multiplier_override_secs = 8.0;
  r.tc._bpm_mul2();
  r.settings.multiplier_override_secs = 0.0;
  r.at(1.0);
  r.tc._bpm_mul2();  // re-arming under 0 drops the earlier deadline
  EXPECT_EQ(r.tc.multiplier_lock_until(), 0.0);
  r.bpm_at(100.0, 60.0);
  EXPECT_EQ(r.view.bpm, "240.0");
  for (const View::Shown& s : r.view.multiplier_log) EXPECT_EQ(s.colours, MULTIPLIER_ACTIVE);

  r.settings.multiplier_override_secs = 8.0;
  r.bpm_at(101.0, 60.0);
  EXPECT_EQ(r.view.bpm, "60.0");
  EXPECT_EQ(r.view.multiplier, MULTIPLIER_IDLE);
}

TEST(TempoControl, TapSeriesGiveTheMeanTempoWithinItsLimits) {
  const std::string more(STATUS_TAP_MORE);
  struct Case {
    const char* name;
    double factor;
    std::vector<double> taps;
    std::vector<std::string> shown;  // after each tap; "" = the keep-tapping message
  };
  const Case cases[] = {
      {"steady 120, new series after a pause",
       1.0,
       {0.0, 0.5, 1.0, 4.0},
       {"", "120.0", "120.0", ""}},
      {"too fast", 1.0, {0.0, 0.25, 0.5}, {"", "200.0", "200.0"}},
      {"too slow", 1.0, {0.0, 1.5, 3.0}, {"", "60.0", "60.0"}},
      {"2.5 s is not yet a pause", 1.0, {0.0, 2.5}, {"", "60.0"}},
      {"factor applies to the product", 2.0, {0.0, 2.0 / 3.0}, {"", "180.0"}},
      {"only the last 8 taps count",
       1.0,
       {0.0, 1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0},
       {"", "60.0", "60.0", "72.0", "80.0", "85.7", "90.0", "93.3", "105.0"}},
  };
  for (const Case& c : cases) {
    Rig r;
    while (r.tc.bpm_factor() < c.factor) r.tc._bpm_mul2();
    for (std::size_t i = 0; i < c.taps.size(); ++i) {
      r.view.bpm = "unchanged";
      r.view.transients.clear();
      r.at(c.taps[i]);
      r.tc._tap();
      if (c.shown[i].empty()) {
        EXPECT_EQ(r.view.transients, std::vector<std::string>{more}) << c.name << " tap " << i;
        EXPECT_EQ(r.view.bpm, "unchanged") << c.name << " tap " << i;
      } else {
        EXPECT_TRUE(r.view.transients.empty()) << c.name << " tap " << i;
        EXPECT_EQ(r.view.bpm, c.shown[i]) << c.name << " tap " << i;
        ASSERT_FALSE(r.out.bpms.empty());
        EXPECT_EQ(TempoControl::bpm_text(r.out.bpms.back()), c.shown[i]) << c.name;
        EXPECT_EQ(r.tc.metro_period_ms(), TempoControl::period_ms_for(r.out.bpms.back()));
      }
    }
    EXPECT_LE(r.tc.tap_times().size(), 8u);
  }
}

TEST(TempoControl, TheExactPeriodComesFromTheExactTempoTimesTheFactorOrTheShownOne) {
  struct Case {
    const char* name;
    double factor;
    double bpm, exact;         // one detected value; exact 0 = not given
    std::vector<double> taps;  // then, if any
    double period_secs;
    int period_ms;
  };
  const Case cases[] = {
      {"exact given", 1.0, 123.1, 123.0712, {}, 60.0 / 123.0712, 487},
      {"exact not given", 1.0, 123.1, 0.0, {}, 60.0 / 123.1, 487},
      {"factor x2", 2.0, 64.0, 63.9731, {}, 60.0 / (2.0 * 63.9731), 468},
      {"factor /2", 0.5, 240.2, 240.16, {}, 60.0 / 120.08, 499},
      // The mean of the taps lies a hair under 0.51 s, which whole milliseconds truncate.
      {"tap after a detected value", 1.0, 123.1, 123.0712, {4.0, 4.51, 5.02, 5.53}, 0.51, 509},
      {"tap with factor x2", 2.0, 64.0, 63.9731, {4.0, 4.61, 5.22}, 0.305, 305},
  };
  for (const Case& c : cases) {
    Rig r;
    while (r.tc.bpm_factor() < c.factor) r.tc._bpm_mul2();
    while (r.tc.bpm_factor() > c.factor) r.tc._bpm_div2();
    r.at(1.0);
    r.tc._on_bpm_update(c.bpm, c.exact);
    for (double t : c.taps) {
      r.at(t);
      r.tc._tap();
    }
    EXPECT_NEAR(r.tc.metro_period_secs(), c.period_secs, 1e-12) << c.name;
    // The whole-millisecond period and what is shown and sent stay those of the rounded value.
    EXPECT_EQ(r.tc.metro_period_ms(), c.period_ms) << c.name;
    if (c.taps.empty()) {
      EXPECT_EQ(r.out.bpms.back(), c.bpm * c.factor) << c.name;
    }
  }

  // A held value leaves the exact period as it was, and STOP clears it.
  Rig r;
  r.tc._on_bpm_update(120.0, 120.01);
  r.tc._toggle_lock();
  r.tc._on_bpm_update(130.0, 130.02);
  EXPECT_NEAR(r.tc.metro_period_secs(), 60.0 / 120.01, 1e-12);
  r.tc.reset_for_stop();
  EXPECT_EQ(r.tc.metro_period_secs(), 0.0);
}

TEST(TempoControl, TapHoldKeepsDetectedValuesOutForItsTime) {
  struct Case {
    double tap_override_secs;
    double held_at, passes_at;  // seconds after the last tap
  };
  const Case cases[] = {{4.0, 3.75, 4.0}, {0.0, 1e6, -1.0}};
  for (const Case& c : cases) {
    Rig r;
    r.settings.tap_override_secs = c.tap_override_secs;
    r.at(0.0);
    r.tc._tap();
    r.at(0.5);
    r.tc._tap();  // 120.0 sent, hold starts here
    r.bpm_at(0.5 + c.held_at, 90.0);
    EXPECT_EQ(r.view.bpm, "120.0") << c.tap_override_secs;
    EXPECT_EQ(r.tc.metro_period_ms(), 500);
    EXPECT_EQ(r.out.bpms, std::vector<double>{120.0}) << "no keepalive while held";
    if (c.passes_at < 0) {
      EXPECT_EQ(r.tc.tap_lock_until(), std::numeric_limits<double>::infinity());
      r.tc.reset_for_stop();  // only STOP ends this hold
      r.bpm_at(0.5 + c.held_at + 1.0, 90.0);
    } else {
      r.bpm_at(0.5 + c.passes_at, 90.0);
    }
    EXPECT_EQ(r.view.bpm, "90.0") << c.tap_override_secs;
  }
}

TEST(TempoControl, ManualLockHoldsUntilPressedOrExpiredAndBlinksBeforeItsDeadline) {
  struct Case {
    double lock_override_secs;
  };
  for (const Case c : {Case{0.0}, Case{10.0}}) {
    Rig r;
    r.settings.lock_override_secs = c.lock_override_secs;
    r.tc._blink_tick();
    r.bpm_at(0.25, 128.0);
    r.at(0.5);
    r.tc._toggle_lock();
    EXPECT_EQ(r.view.lock, LOCK_LOOK_LOCKED);
    r.bpm_at(10.25, 100.0);  // still before any deadline
    EXPECT_EQ(r.view.bpm, "128.0");
    EXPECT_EQ(r.out.bpms.size(), 1u);

    bool saw_off = false;
    for (const View::Shown& s : r.view.lock_log) {
      if (s.t <= 0.5) continue;
      EXPECT_GT(c.lock_override_secs, 0) << "blinked without a deadline at " << s.t;
      EXPECT_TRUE(s.t > 7.5 && s.t < 10.5) << "blinked outside the last 3 s at " << s.t;
      const bool on_phase = std::lround(s.t / 0.3) % 2 == 0;
      EXPECT_EQ(s.colours, on_phase ? MULTIPLIER_ACTIVE : MULTIPLIER_IDLE) << "at " << s.t;
      saw_off |= !on_phase;
    }
    EXPECT_EQ(r.view.lock.text, LOCK_TEXT_LOCKED);

    if (c.lock_override_secs > 0) {
      EXPECT_TRUE(saw_off);
      r.bpm_at(10.5, 100.0);  // finds the expiry and is applied at once
    } else {
      r.bpm_at(500.0, 100.0);
      EXPECT_EQ(r.view.bpm, "128.0");
      r.tc._toggle_lock();
      EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
      r.bpm_at(501.0, 100.0);
    }
    EXPECT_FALSE(r.tc.bpm_locked());
    EXPECT_EQ(r.tc.lock_until(), 0.0);
    EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
    EXPECT_EQ(r.view.bpm, "100.0");
  }
}

TEST(TempoControl, ExpiriesAreAppliedEvenWhenAnotherHoldStopsTheValue) {
  Rig r;
  r.settings.multiplier_override_secs = 8.0;
  r.settings.lock_override_secs = 4.0;
  r.tc._bpm_mul2();     // deadline 8
  r.tc._toggle_lock();  // deadline 4
  r.at(3.0);
  r.tc._tap();
  r.at(3.5);
  r.tc._tap();  // 240 shown (120 × 2), hold until 7.5
  EXPECT_EQ(r.view.bpm, "240.0");

  r.bpm_at(5.0, 100.0);  // lock expires, the tap hold still stops the value
  EXPECT_FALSE(r.tc.bpm_locked());
  EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
  EXPECT_EQ(r.view.bpm, "240.0");

  r.auto_locked = true;
  r.conf = 0.5;
  r.bpm_at(8.0, 100.0);  // the multiplier expires, auto-lock stops the value
  EXPECT_EQ(r.tc.bpm_factor(), 1.0);
  EXPECT_EQ(r.view.multiplier, MULTIPLIER_IDLE);
  EXPECT_EQ(r.view.bpm, "240.0");
  EXPECT_EQ(r.view.status, "Auto-locked \u2014 confidence: 50%");
}

TEST(TempoControl, AutoLockShowsTheTruncatedConfidenceAndHoldsTheValue) {
  struct Case {
    double conf;
    const char* percent;
  };
  for (const Case c : {Case{0.429, "42"}, Case{0.876, "87"}, Case{0.0, "0"}, Case{1.0, "100"}}) {
    Rig r;
    r.view.status = std::string(STATUS_LISTENING);
    r.bpm_at(0.0, 128.0);
    r.auto_locked = true;
    r.conf = c.conf;
    r.tc._update_auto_lock_btn();
    EXPECT_EQ(r.view.lock, LOCK_LOOK_AUTO);
    r.bpm_at(1.0, 90.0);
    r.bpm_at(20.0, 90.0);  // not even the keepalive goes out
    EXPECT_EQ(r.view.status, std::string("Auto-locked \u2014 confidence: ") + c.percent + "%");
    EXPECT_EQ(r.view.bpm, "128.0");
    EXPECT_EQ(r.out.bpms, std::vector<double>{128.0});

    r.auto_locked = false;
    r.tc._update_auto_lock_btn();
    EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
    r.bpm_at(21.0, 90.0);
    EXPECT_EQ(r.view.status, STATUS_LISTENING);
    EXPECT_EQ(r.view.bpm, "90.0");
  }
}

TEST(TempoControl, StatusLineIsRestoredOnlyFromTheAutoLockText) {
  Rig r;
  r.view.status = "Preset: Techno";
  r.bpm_at(0.0, 128.0);
  EXPECT_EQ(r.view.status, "Preset: Techno");

  // A manual lock set while auto-locked stops the gate before the auto-lock text is written.
  r.view.status = std::string(STATUS_LISTENING);
  r.auto_locked = true;
  r.conf = 0.2;
  r.tc._update_auto_lock_btn();
  r.tc._toggle_lock();  // pressed while the button shows AUTO
  EXPECT_EQ(r.view.lock, LOCK_LOOK_LOCKED);
  r.bpm_at(1.0, 90.0);
  EXPECT_EQ(r.view.status, STATUS_LISTENING);
  r.tc._update_auto_lock_btn();
  EXPECT_EQ(r.view.lock, LOCK_LOOK_LOCKED);

  r.tc._toggle_lock();  // free look first, AUTO again with the next pass of the poll loop
  EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
  r.tc._update_auto_lock_btn();
  EXPECT_EQ(r.view.lock, LOCK_LOOK_AUTO);
}

TEST(TempoControl, StopResetsHoldsLocksAndBookkeepingButKeepsTheMultiplier) {
  Rig r;
  r.settings.multiplier_override_secs = 30.0;
  r.tc._bpm_mul2();
  r.bpm_at(0.0, 64.0);
  r.tc._tap();
  r.at(0.5);
  r.tc._tap();
  r.tc._toggle_lock();

  r.tc.reset_for_stop();
  EXPECT_TRUE(r.tc.tap_times().empty());
  EXPECT_EQ(r.tc.tap_lock_until(), 0.0);
  EXPECT_FALSE(r.tc.bpm_locked());
  EXPECT_EQ(r.tc.lock_until(), 0.0);
  EXPECT_EQ(r.tc.last_sent_bpm(), -1.0);
  EXPECT_EQ(r.tc.last_bpm_send_time(), 0.0);
  EXPECT_EQ(r.tc.metro_period_ms(), 0);
  EXPECT_EQ(r.view.lock, LOCK_LOOK_FREE);
  EXPECT_EQ(r.view.bpm, BPM_TEXT_IDLE);
  EXPECT_EQ(r.tc.bpm_factor(), 2.0);
  EXPECT_EQ(r.tc.multiplier_lock_until(), T0 + 30.0);

  // The next run starts doubled, and its first value is sent even if it repeats the last one.
  r.bpm_at(1.0, 120.0);
  EXPECT_EQ(r.out.bpms, (std::vector<double>{128.0, 240.0, 240.0}));
}

}  // namespace
}  // namespace korvane
