// The tempo engine's lifecycle and its loopback back-end, driven through a scripted loopback
// layer; the quoted form of endpoint names; the per-block arithmetic and its allocation rule.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/engine/bpm_engine.h"
#include "core/text/py_quote.h"
#include "support/test_support.h"

// Counts the heap allocations of each thread, so a test can prove that the capture thread's
// steady per-block path makes none.
namespace {
// Each thread has its own counter, starting at 0, so it needs no atomics, and allocations made by
// the test thread do not blur those of the capture thread. A thread can read only its own count,
// which is why the fake recorder samples it from inside record().
thread_local long t_allocations = 0;
}

// Replaces the allocator for the whole test binary. The library's default array and nothrow forms
// forward here, so they are counted too, while code that calls malloc directly is not.
void* operator new(std::size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Out of line, so the compiler does not pair an inlined free() with new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  // Memory from the operator new above comes from malloc, so both delete forms have to hand it
  // back with free.
  std::free(p);
}
// The compiler may choose this sized form when it knows the type. free() needs no size, so the
// argument stays unnamed.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace korvane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Frames per block. The engines below use a buffer of twice this, 128 frames, and one block at
// 44100 Hz lasts about 1.45 ms.
constexpr int HOP = 64;
// The start of the message reported when every rate has failed. The tests append the bracketed
// type and text of the last failure, which land on the second line.
constexpr const char* FAILED_PREFIX =
    "Loopback recording failed \u2014 try a different device in Settings.\n";

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// What the engine reported. The level callback neither allocates nor locks, like a real one.
struct Reports {
  // Guards errors alone. The level fields are written without it, so read last_levels and
  // last_level_count after stop() has ended the capture thread.
  std::mutex mutex;
  std::vector<std::string> errors;
  // Atomic because tests poll it while the capture thread is still counting.
  std::atomic<long> level_calls{0};
  std::array<double, 4> last_levels{};
  std::size_t last_level_count = 0;
  // Receives the call number, starting at 1. The count is raised before the hook runs, so a call
  // that throws is counted as well.
  std::function<void(long call)> level_hook;  // runs inside on_level; may throw

  // The callbacks keep a pointer to this object. It has to outlive the engine and also the capture
  // thread, which can run on after the engine is destroyed, so tests declare their Reports first
  // and wait for that thread.
  EngineCallbacks callbacks() {
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](double) {};
    cb.on_error = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      errors.push_back(m);
    };
    cb.on_level = [this](std::span<const double> levels) {
      last_level_count = levels.size();
      // Copies at most four levels into the fixed array so that nothing is allocated.
      // last_level_count still holds the full number reported.
      for (std::size_t i = 0; i < levels.size() && i < last_levels.size(); ++i) {
        last_levels[i] = levels[i];
      }
      const long call = ++level_calls;
      if (level_hook) level_hook(call);
    };
    return cb;
  }
  std::vector<std::string> error_list() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

// A scripted loopback layer: its endpoints, rates it refuses, a test signal per channel, and a
// gate that can hold record() the way a real recorder waits for its block.
class FakeLoopback : public LoopbackCapture {
 public:
  // The script fields from here to latency are plain members that the capture thread reads without
  // a lock. Set them before start() and leave them alone while it runs.
  std::vector<LoopbackEndpoint> endpoints;
  std::function<void()> list_failure;            // throws to fail the listing
  std::function<void(int rate)> open_failure;    // throws to refuse a rate
  std::function<void(int rate)> record_failure;  // throws to fail recording
  int channels = 2;
  // The frame number is counted by each recorder, so the signal starts again at frame 0 whenever
  // another rate is opened.
  std::function<float(int channel, long frame)> signal = [](int, long) { return 0.0f; };
  // Block numbers start at 0, so the default of -1 matches no block and nothing is held.
  long hold_at_block = -1;        // record() of this block waits until release()
  std::optional<double> latency;  // what the recorder reports; absent: the interface's default

  std::atomic<int> inits{0};
  std::atomic<int> uninits{0};
  std::atomic<int> closes{0};
  std::atomic<long> blocks{0};
  std::atomic<int> recording_rate{0};
  std::atomic<bool> holding{false};
  // The two thread ids are plain fields, each written just before its atomic counter is raised. A
  // test that has seen the counter go up can therefore read the id.
  std::thread::id init_thread;
  std::thread::id uninit_thread;
  // Allocation count of the recording thread at each of the first blocks.
  static constexpr long TRACKED_BLOCKS = 200;
  // Slot n holds the count as record() starts block n, so the difference between two slots covers
  // everything the capture thread did in between, the engine's processing included.
  std::array<long, TRACKED_BLOCKS> allocations_at_block{};

  std::vector<int> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // released_ is never set back, so a release that comes before the recorder starts to wait is not
  // lost, and any later wait returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  void thread_init() override {
    init_thread = std::this_thread::get_id();
    ++inits;
  }
  void thread_uninit() override {
    uninit_thread = std::this_thread::get_id();
    ++uninits;
  }
  // Runs the failure hook first. If the hook throws, the exception leaves through here just as a
  // failing platform listing would.
  std::vector<LoopbackEndpoint> list_endpoints() override {
    if (list_failure) list_failure();
    return endpoints;
  }
  // Notes the rate before the failure hook can throw, so opened() lists refused rates as well as
  // accepted ones, in the order they were tried.
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& endpoint, int rate) override {
    EXPECT_TRUE(endpoint.is_loopback) << "opened a non-loopback endpoint";
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(rate);
    }
    if (open_failure) open_failure(rate);
    return std::make_unique<Recorder>(*this, rate);
  }

 private:
  // Refers back to the layer without owning it, so the layer must outlive each recorder it hands
  // out.
  class Recorder : public LoopbackRecorder {
   public:
    Recorder(FakeLoopback& layer, int rate) : layer_(layer), rate_(rate) {}
    int channels() const override { return layer_.channels; }
    // The order matters: sample the allocation count, wait if this block is held, fail if
    // scripted, and only then fill the buffer and count the block. A block that fails is not
    // counted, so its number is used again by the next recorder. The numbers run on across rates,
    // since the counter belongs to the layer.
    void record(int frames, std::span<float> out) override {
      const long block = layer_.blocks.load();
      if (block < TRACKED_BLOCKS) layer_.allocations_at_block[block] = t_allocations;
      if (block == layer_.hold_at_block) layer_.wait_for_release();
      if (layer_.record_failure) layer_.record_failure(rate_);
      for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < layer_.channels; ++c) {
          // Samples are interleaved by frame: with two channels, frame 3 of channel 1 goes to
          // index 3 * 2 + 1 = 7.
          out[f * layer_.channels + c] = layer_.signal(c, frame_ + f);
        }
      }
      frame_ += frames;
      layer_.recording_rate = rate_;
      ++layer_.blocks;
      // Much shorter than the 1.45 ms a real block of 64 frames would take, so the tests get
      // through their blocks quickly without the capture loop spinning.
      std::this_thread::sleep_for(200us);  // a recorder waits for its frames
    }
    void close() override { ++layer_.closes; }
    // Without a scripted latency the base class answers, which lets a test cover a layer that does
    // not implement the call at all.
    double capture_latency_secs() const override {
      return layer_.latency ? *layer_.latency : LoopbackRecorder::capture_latency_secs();
    }

   private:
    FakeLoopback& layer_;
    int rate_;
    long frame_ = 0;
  };

  // holding is raised under the lock before the wait, so a test that sees it knows the recorder
  // has reached its gate. The predicate is checked under the same mutex as release(), so a release
  // in between is not missed.
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    holding = true;
    cv_.wait(lock, [this] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> opened_;
};

// Two entries share one name and differ only in the loopback flag, with the wrong one listed
// first. An engine that matched by name alone would open it and trip the check in
// FakeLoopback::open().
const std::vector<LoopbackEndpoint> USB_ENDPOINTS = {
    {"Microphone (USB)", false},
    {"Speakers (USB)", false},  // the output's own capture side, not its loopback
    {"Speakers (USB)", true},
};

// The engine shares ownership of the layer, so a test can go on inspecting its own pointer after
// the engine is gone. A null layer is allowed and makes the engine use the platform's own.
std::unique_ptr<BPMEngine> loopback_engine(Reports& reports, std::shared_ptr<FakeLoopback> layer,
                                           std::string name = "Speakers (USB)", int hop = HOP) {
  return std::make_unique<BPMEngine>(EngineParams{.buffer_size = 2 * hop,
                                                  .hop_size = hop,
                                                  .loopback = true,
                                                  .sc_device_name = std::move(name)},
                                     reports.callbacks(), system_clock(), std::move(layer));
}

// Initialised and uninitialised once each, both on the capture thread.
void expect_com_balanced(const FakeLoopback& layer) {
  // Call this once the capture thread has ended, after stop() or after uninits has reached 1;
  // before that the second count is still 0 and the ids may be changing.
  EXPECT_EQ(layer.inits.load(), 1);
  EXPECT_EQ(layer.uninits.load(), 1);
  EXPECT_EQ(layer.init_thread, layer.uninit_thread);
  EXPECT_NE(layer.init_thread, std::this_thread::get_id());
}

// --- construction and presets ------------------------------------------------------------------

TEST(EngineLifecycle, TempoHistoryCapacityFollowsSmoothing) {
  // The expected capacities are four times the smoothing, held between 20 and 4096: 8 gives 32, 12
  // gives 48, and 3 would give 12 but is raised to 20. For 1 << 30 the product is 2^32, more than
  // a 32-bit int holds, and the result must still be 4096.
  const struct {
    int smoothing;
    std::size_t capacity;
  } cases[] = {
      {1, 20},  {2, 20}, {3, 20},  {5, 20},         {8, 32},
      {12, 48}, {0, 20}, {-4, 20}, {1 << 30, 4096},  // out of range: still a usable history
  };
  for (const auto& c : cases) {
    Reports reports;
    BPMEngine engine({.buffer_size = 512, .hop_size = 256, .smoothing = c.smoothing},
                     reports.callbacks());
    EXPECT_EQ(engine.bpm_history_capacity(), c.capacity) << "smoothing " << c.smoothing;
  }
}

// The five values are compared exactly, because they should be stored and handed back without
// arithmetic. The first set is what an engine has when no preset was applied.
TEST(EngineLifecycle, ApplyPresetReplacesTheFivePresetValues) {
  Reports reports;
  BPMEngine engine({.device_index = 3, .buffer_size = 1024, .hop_size = 512}, reports.callbacks());
  EXPECT_EQ(engine.device_index(), 3);
  EXPECT_EQ(engine.buffer_size(), 1024);
  EXPECT_EQ(engine.hop_size(), 512);
  EXPECT_FALSE(engine.loopback());
  EXPECT_EQ((std::array{engine.min_bpm(), engine.max_bpm(), engine.prior_bpm(), engine.mul2_gate(),
                        engine.div2_gate()}),
            (std::array{60.0, 200.0, 120.0, 155.0, 90.0}));
  engine.apply_preset(TempoPreset{85.0, 175.0, 174.0, 190.0, 100.5});
  EXPECT_EQ((std::array{engine.min_bpm(), engine.max_bpm(), engine.prior_bpm(), engine.mul2_gate(),
                        engine.div2_gate()}),
            (std::array{85.0, 175.0, 174.0, 190.0, 100.5}));
  EXPECT_FALSE(engine.running());

  // Never started: stopping (twice) and destroying return at once and report nothing.
  const auto t0 = SteadyClock::now();
  // With no capture thread there is nothing to wait for, so two stops together must stay far below
  // the bounded wait of about two seconds that a stuck recorder causes.
  engine.stop();
  engine.stop();
  EXPECT_LT(seconds_since(t0), 0.05);
  EXPECT_TRUE(reports.error_list().empty());
}

// The parameters leave out the buffer and hop sizes, which gives a block of 0 frames. Zero calls
// to thread_init show that the length is rejected before the loopback layer is touched.
TEST(EngineLifecycle, InvalidBlockLengthIsReportedOnceByEitherBackEnd) {
  for (const bool loopback : {false, true}) {
    Reports reports;
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = USB_ENDPOINTS;
    BPMEngine engine({.loopback = loopback, .sc_device_name = "Speakers (USB)"},
                     reports.callbacks(), system_clock(), layer);
    engine.start();
    ASSERT_TRUE(test::eventually([&] { return !reports.error_list().empty(); })) << loopback;
    engine.stop();
    // Compares the whole list after stop(), so a second report of the same problem would fail here
    // too.
    EXPECT_EQ(reports.error_list(), std::vector<std::string>{"Invalid block length: 0 frames"});
    EXPECT_EQ(layer->inits.load(), 0);
    EXPECT_EQ(reports.level_calls.load(), 0);
  }
}

// A capture stuck in its audio library (a server that stopped answering) keeps the next run from
// ever opening; that run says so after its wait instead of passing for one that hears silence.
TEST(EngineLifecycle, ARunWhoseLastCaptureNeverClosesSaysSoAndOpensNothing) {
  Reports stuck_reports, next_reports;
  auto stuck = std::make_shared<FakeLoopback>();
  stuck->endpoints = USB_ENDPOINTS;
  // Holds the very first block, so this capture is stuck inside record() before it has delivered
  // anything.
  stuck->hold_at_block = 0;
  auto first = loopback_engine(stuck_reports, stuck);
  first->start();
  ASSERT_TRUE(test::eventually([&] { return stuck->holding.load(); }));
  // An ordinary stop() would sit out its bounded wait here. This one lets the test go on at once
  // while the first capture is still held.
  first->stop_in_background();

  auto layer = std::make_shared<FakeLoopback>();
  layer->endpoints = USB_ENDPOINTS;
  auto next = loopback_engine(next_reports, layer);
  const auto t0 = SteadyClock::now();
  next->start();
  // Allows ten seconds beyond the engine's own wait, so a slow machine does not fail the test. The
  // lower bound below gives 0.1 s of slack for timing differences.
  const auto limit = std::chrono::milliseconds(
      static_cast<int>((BPMEngine::CAPTURE_SLOT_WAIT_SECS + 10.0) * 1000));
  ASSERT_TRUE(test::eventually([&] { return !next_reports.error_list().empty(); }, limit));
  EXPECT_GE(seconds_since(t0), BPMEngine::CAPTURE_SLOT_WAIT_SECS - 0.1);
  const std::vector<std::string> errors = next_reports.error_list();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("still held by the last run"), std::string::npos) << errors[0];
  EXPECT_TRUE(layer->opened().empty());
  EXPECT_EQ(layer->inits.load(), 0);

  // The stuck capture has to be let go before the test ends, since its thread still uses stuck and
  // reports into stuck_reports.
  stuck->release();
  next->stop();
  // Waits for the released thread to finish, so that the error list is final when it is read and
  // no callback reaches stuck_reports after it is destroyed.
  EXPECT_TRUE(BPMEngine::wait_for_captures(10.0));
  EXPECT_TRUE(stuck_reports.error_list().empty());
}

// --- quoted form -------------------------------------------------------------------------------

TEST(PyQuote, MatchesPythonRepr) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Speakers (USB)", "'Speakers (USB)'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnew\nret\r", "'tab\\tnew\\nret\\r'"},
      {std::string("nul\0bell\x07 del\x7f", 14), "'nul\\x00bell\\x07 del\\x7f'"},
      {"caf\u00e9 \u00fcber", "'caf\u00e9 \u00fcber'"},  // non-ASCII letters stay
      {"no\u00a0break", "'no\\xa0break'"},               // Zs other than the blank
      {"soft\u00adhyphen", "'soft\\xadhyphen'"},         // Cf below U+0100
      {"zero\u200bwidth", "'zero\\u200bwidth'"},         // Cf
      {"line\u2028sep", "'line\\u2028sep'"},             // Zl
      {"private\ue000", "'private\\ue000'"},             // Co
      {"unassigned\u0378", "'unassigned\\u0378'"},       // Cn
      {"grin \U0001F600", "'grin \U0001F600'"},          // printable astral symbol
      {"tag\U000E0001", "'tag\\U000e0001'"},             // astral Cf
      {"plane16\U0010FFFD", "'plane16\\U0010fffd'"},     // astral Co
      {"\xed\xa0\x80", "'\\ud800'"},                     // lone surrogate (WTF-8)
      {"bad\xff\xc3", "'bad\\xff\\xc3'"},                // not UTF-8: raw bytes
      {"\xc0\xaf", "'\\xc0\\xaf'"},                      // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(py_quote(c.in), c.out) << c.in;
}

// --- per-block arithmetic ----------------------------------------------------------------------

TEST(BlockDownmix, LevelsAreChannelRmsAndMonoIsTheChannelMean) {
  // In the second case the left channel is 1, 1 and the right 0, -1, so the levels are 1 and
  // sqrt(1/2), and the mono frames are (1 + 0) / 2 = 0.5 and (1 - 1) / 2 = 0. In the third, one
  // sample of 3 in two frames gives sqrt(9 / 2), and its frame averages 3 / 3 = 1. An empty block
  // must give a level of 0 per channel, not the NaN of 0 / 0.
  const struct {
    int channels;
    std::vector<float> interleaved;
    std::vector<double> levels;
    std::vector<float> mono;
  } cases[] = {
      {1, {0.5f, -0.5f, 0.5f, -0.5f}, {0.5}, {0.5f, -0.5f, 0.5f, -0.5f}},
      {2, {1.0f, 0.0f, 1.0f, -1.0f}, {1.0, std::sqrt(0.5)}, {0.5f, 0.0f}},
      {3,
       {3.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f},
       {std::sqrt(4.5), std::sqrt(4.5), 0.0},
       {1.0f, 1.0f}},
      {2, {}, {0.0, 0.0}, {}},
  };
  for (const auto& c : cases) {
    BlockDownmix mix;
    const auto mono = mix.process(c.interleaved, c.channels);
    const auto levels = mix.levels();
    ASSERT_EQ(levels.size(), c.levels.size()) << c.channels << " channels";
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_DOUBLE_EQ(levels[i], c.levels[i]);
    EXPECT_EQ(std::vector<float>(mono.begin(), mono.end()), c.mono) << c.channels << " channels";
  }
  // One channel is passed through untouched: the frame pipeline sees the device's own samples.
  BlockDownmix mix;
  // The data pointers are compared, not the values, so a copy of the block would fail.
  const std::vector<float> block = {0.25f, 0.75f};
  EXPECT_EQ(mix.process(block, 1).data(), block.data());
}

// The levels are reported values, so their sums keep frame order to the last bit; the mono
// signal's sum of squares (the frame pipeline's level) is not finite exactly when a sample is not.
TEST(BlockDownmix, SumsRunInFrameOrderAndTheMonoSumOfSquaresFlagsBadSamples) {
  // A fixed seed gives the same samples on every run, so a difference in the last bit can be
  // reproduced.
  std::uint32_t rng = 99;
  for (const int channels : {1, 2, 3, 5}) {
    for (const bool bad : {false, true}) {
      SCOPED_TRACE(std::to_string(channels) + " channels" + (bad ? ", with a NaN" : ""));
      // 257 is one more than a multiple of 8, so a loop that handles several frames at a time also
      // has a remainder to deal with.
      std::vector<float> x(257 * static_cast<std::size_t>(channels));
      for (float& v : x) {
        rng = rng * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23, less 1, lie from -1 up to just below 1. The factor then
        // keeps the samples within about 0.7 of zero.
        v = static_cast<float>(static_cast<double>(rng >> 8) / (1 << 23) - 1.0) * 0.7f;
      }
      // Spoils a single sample in the middle. With 5 channels that is index 642 of 1285: frame
      // 128, channel 2. The other channels must still give exact levels, while the mono mean of
      // that frame becomes NaN.
      if (bad) x[x.size() / 2] = std::numeric_limits<float>::quiet_NaN();
      BlockDownmix mix;
      const auto mono = mix.process(x, channels);
      const std::size_t frames = x.size() / channels;
      for (int c = 0; c < channels; ++c) {
        double sum_sq = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
          const double v = x[f * channels + c];
          sum_sq += v * v;
        }
        const double want = std::sqrt(sum_sq / static_cast<double>(frames));
        // NaN compares unequal to itself, so the exact comparison below cannot be used for the
        // spoiled channel.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(mix.levels()[c]));
        } else {
          // Exact equality is intended. Floating-point addition is not associative, so summing in
          // another order, for example in several partial sums, could change the last bits.
          EXPECT_EQ(mix.levels()[c], want) << "channel " << c;
        }
      }
      double mono_sq = 0.0;
      // Each sample is widened to double before it is squared. Squaring in float would round
      // first, and the exact comparison below would no longer hold.
      for (const float m : mono) mono_sq += static_cast<double>(m) * m;
      EXPECT_EQ(std::isfinite(mix.mono_sum_sq()), !bad);
      if (!bad) {
        EXPECT_EQ(mix.mono_sum_sq(), mono_sq);
      }
    }
  }
}

// --- loopback back-end -------------------------------------------------------------------------

TEST(LoopbackBackEnd, RecordsAtTheFirstRateThatOpens) {
  // Every refused rate still shows up in opened, and the last entry is the one that records. A
  // refused open produces no recorder, so one close is expected however many rates were turned
  // down.
  const struct {
    std::set<int> refused;
    std::vector<int> opened;
  } cases[] = {
      {{}, {44100}},
      {{44100}, {44100, 48000}},
      {{44100, 48000, 96000}, {44100, 48000, 96000, 192000}},
  };
  for (const auto& c : cases) {
    Reports reports;
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = USB_ENDPOINTS;
    layer->open_failure = [&](int rate) {
      if (c.refused.count(rate)) throw LoopbackError("format not supported");
    };
    auto engine = loopback_engine(reports, layer);
    engine->start();
    ASSERT_TRUE(test::eventually([&] { return reports.level_calls.load() >= 10; }));
    engine->stop();
    EXPECT_EQ(layer->opened(), c.opened);
    EXPECT_EQ(layer->recording_rate.load(), c.opened.back());
    EXPECT_EQ(layer->closes.load(), 1);
    EXPECT_TRUE(reports.error_list().empty());
    expect_com_balanced(*layer);
  }
}

TEST(LoopbackBackEnd, BlocksAreDatedEarlierByTheReportedLatency) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The age is the clock's reading less the time given to the block. A report of 0.030 s dates the
  // block 30 ms back, while a negative, NaN or 5 s report leaves the block at the clock's reading.
  const struct {
    std::optional<double> reported;
    double age;
  } cases[] = {
      {std::nullopt, 0.0},                 // a layer that reports nothing
      {0.030, 0.030},      {-0.010, 0.0},  // never later than the clock's reading
      {nan, 0.0},          {5.0, 0.0},     // beyond any real latency: a fault, ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported ? std::to_string(*c.reported) : "none");
    Reports reports;
    std::mutex mutex;
    std::vector<double> ages;
    EngineCallbacks cb = reports.callbacks();
    // Runs on the capture thread and refers to the mutex and list above. Both are declared before
    // the engine, so they are destroyed after it.
    cb.on_debug_capture = [&](double block_time, double read_time) {
      std::lock_guard lock(mutex);
      ages.push_back(read_time - block_time);
    };
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = USB_ENDPOINTS;
    layer->latency = c.reported;
    BPMEngine engine({.buffer_size = 2 * HOP,
                      .hop_size = HOP,
                      .loopback = true,
                      .sc_device_name = "Speakers (USB)"},
                     std::move(cb), system_clock(), layer);
    engine.start();
    ASSERT_TRUE(test::eventually([&] { return reports.level_calls.load() >= 10; }));
    engine.stop();
    std::lock_guard lock(mutex);
    ASSERT_GE(ages.size(), 10u);
    // The age comes from subtracting two clock readings, which can round, so it is compared with a
    // small tolerance.
    for (const double age : ages) EXPECT_NEAR(age, c.age, 1e-9);
  }
}

TEST(CaptureAge, MapsPortAudioTimesOntoTheBlocksEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double BLOCK = 256.0 / 44100.0;
  // The expected age is stream_now - (adc + BLOCK), not below 0, since adc dates the first sample
  // and the age is that of the block's end. With adc two blocks back, the end is one block back,
  // about 5.8 ms. When the times are missing or implausible the latency stands in, and when that
  // is negative or NaN as well the age is 0.
  const struct {
    double stream_now, adc, latency, age;
    const char* what;
  } cases[] = {
      {100.0, 100.0 - 2 * BLOCK, 0.035, BLOCK, "first sample two blocks back: the end one"},
      {100.0, 100.0 - BLOCK, 0.035, 0.0, "the block just completed"},
      {100.0, 100.0 - BLOCK - 0.0201, 0.035, 0.0201, "host latency on top"},
      {100.0, 100.0 - 0.5 * BLOCK, 0.035, 0.0, "an end after now is clamped to now"},
      {0.0, -2 * BLOCK, 0.035, BLOCK, "a host whose clock reads 0 still gives the difference"},
      {100.0, 0.0, 0.035, 0.035, "no times: the stream's input latency"},
      {100.0, 0.0, -1.0, 0.0, "no times and no usable latency"},
      {100.0, 0.0, nan, 0.0, "no times and no usable latency"},
      {100.0, 90.0, 0.035, 0.035, "10 s old is a clock fault: the latency instead"},
      {100.0, nan, 0.035, 0.035, "a NaN time: the latency instead"},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(capture_age_secs(c.stream_now, c.adc, BLOCK, c.latency), c.age, 1e-12) << c.what;
  }
}

struct DeviceInUse : LoopbackError {
  using LoopbackError::LoopbackError;
  // Differs from the C++ class name on purpose: the expected message has DeviceInUseError, which
  // shows that a LoopbackError is reported by type_name() and not by its class.
  const char* type_name() const override { return "DeviceInUseError"; }
};
namespace fake_driver::wasapi {
// Sits in nested namespaces to show that the message keeps just the last part of the type's name,
// EndpointGone.
struct EndpointGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace fake_driver::wasapi

TEST(LoopbackBackEnd, AllRatesFailingNamesTheLastFailure) {
  const auto rate_text = [](int rate) { return std::to_string(rate) + " Hz refused"; };
  const struct {
    bool at_open;  // else recording fails
    std::function<void(int rate)> fail;
    std::string detail;
    // A refused open leaves nothing to close, while a recording failure happens on an open
    // recorder at each of the four rates, hence 0 or 4.
    int closes;  // recorders that were open when their rate failed
  } cases[] = {
      {true, [&](int r) { throw LoopbackError(rate_text(r)); },
       "(LoopbackError: 192000 Hz refused)", 0},
      {true, [&](int r) { throw DeviceInUse(rate_text(r)); },
       "(DeviceInUseError: 192000 Hz refused)", 0},
      {true, [&](int r) { throw std::runtime_error(rate_text(r)); },
       "(runtime_error: 192000 Hz refused)", 0},
      {false, [&](int r) { throw std::invalid_argument(rate_text(r)); },
       "(invalid_argument: 192000 Hz refused)", 4},
      {false, [&](int r) { throw fake_driver::wasapi::EndpointGone(rate_text(r)); },
       "(EndpointGone: 192000 Hz refused)", 4},
  };
  for (const auto& c : cases) {
    Reports reports;
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = USB_ENDPOINTS;
    (c.at_open ? layer->open_failure : layer->record_failure) = c.fail;
    auto engine = loopback_engine(reports, layer);
    engine->start();
    // Waits for thread_uninit rather than for the error, so the capture thread has finished with
    // the layer before the counts are checked.
    ASSERT_TRUE(test::eventually([&] { return layer->uninits.load() == 1; })) << c.detail;
    engine->stop();
    EXPECT_EQ(reports.error_list(), std::vector<std::string>{FAILED_PREFIX + c.detail});
    EXPECT_EQ(layer->opened(), (std::vector<int>{44100, 48000, 96000, 192000}));
    EXPECT_EQ(layer->closes.load(), c.closes);
    EXPECT_EQ(reports.level_calls.load(), 0);
    expect_com_balanced(*layer);
  }
}

TEST(LoopbackBackEnd, MissingEndpointOrFailedListingIsReportedOnce) {
  // The endpoint name has to match exactly: different case or a trailing blank counts as not
  // found, and so does an entry that is not a loopback. A failed listing is reported with the
  // exception's bare text, without the prefix used when all rates fail.
  const struct {
    std::vector<LoopbackEndpoint> endpoints;
    std::string name;
    bool list_fails;
    std::string error;
  } cases[] = {
      {{}, "Speakers (USB)", false, "Loopback device not found: 'Speakers (USB)'"},
      {{{"Speakers (USB)", false}},
       "Speakers (USB)",
       false,
       "Loopback device not found: 'Speakers (USB)'"},
      {{{"speakers (usb)", true}},
       "Speakers (USB)",
       false,
       "Loopback device not found: 'Speakers (USB)'"},
      {{{"Speakers (USB) ", true}},
       "Speakers (USB)",
       false,
       "Loopback device not found: 'Speakers (USB)'"},
      {USB_ENDPOINTS, "Bob's Speakers", false, "Loopback device not found: \"Bob's Speakers\""},
      {USB_ENDPOINTS, "Speakers (USB)", true, "enumerating endpoints failed"},
  };
  for (const auto& c : cases) {
    Reports reports;
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = c.endpoints;
    if (c.list_fails) {
      layer->list_failure = [] { throw std::runtime_error("enumerating endpoints failed"); };
    }
    auto engine = loopback_engine(reports, layer, c.name);
    engine->start();
    ASSERT_TRUE(test::eventually([&] { return layer->uninits.load() == 1; })) << c.error;
    engine->stop();
    EXPECT_EQ(reports.error_list(), std::vector<std::string>{c.error});
    EXPECT_TRUE(layer->opened().empty());
    expect_com_balanced(*layer);
  }
}

// The tests run without a sound server of their own (those that need one start it).
TEST(LoopbackBackEnd, PlatformLayerWithoutSoundServerOffersNoEndpoints) {
  // On a machine without a sound server the platform must still supply a layer object. That layer
  // lists nothing and refuses to open, so callers need no null check.
  const auto layer = platform_loopback_capture();
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->list_endpoints().empty());
  EXPECT_THROW(layer->open({"Speakers (USB)", true}, 48000), LoopbackError);

  // Without an injected layer the engine uses the platform's, so the name is not found.
  Reports reports;
  auto engine = loopback_engine(reports, nullptr);
  engine->start();
  ASSERT_TRUE(test::eventually([&] { return !reports.error_list().empty(); }));
  engine->stop();
  EXPECT_EQ(reports.error_list(),
            std::vector<std::string>{"Loopback device not found: 'Speakers (USB)'"});
}

TEST(LoopbackBackEnd, StereoEndpointGivesOneLevelPerChannel) {
  Reports reports;
  auto layer = std::make_shared<FakeLoopback>();
  layer->endpoints = USB_ENDPOINTS;
  // A constant 0.5 has an RMS of exactly 0.5, and the silent second channel shows that the levels
  // are not mixed together.
  layer->signal = [](int channel, long) { return channel == 0 ? 0.5f : 0.0f; };
  auto engine = loopback_engine(reports, layer);
  engine->start();
  ASSERT_TRUE(test::eventually([&] { return reports.level_calls.load() >= 5; }));
  engine->stop();
  ASSERT_EQ(reports.last_level_count, 2u);
  EXPECT_DOUBLE_EQ(reports.last_levels[0], 0.5);
  EXPECT_DOUBLE_EQ(reports.last_levels[1], 0.0);
  // One level report per recorded block.
  EXPECT_EQ(reports.level_calls.load(), layer->blocks.load());
  expect_com_balanced(*layer);
}

// The level receiver failing inside the per-block step counts as a failure of that rate: the next
// rate is tried, and only when every rate has failed is one message reported.
TEST(LoopbackBackEnd, FailingLevelReceiverMovesOnToTheNextRate) {
  // The call numbers run on across rates. In the first case two blocks pass at 44100 Hz, the third
  // call throws, and 48000 Hz carries on from call 4 with nothing reported. In the second case the
  // first block of each rate fails, so all four are opened and the last failure is reported.
  const struct {
    long fail_from_call;
    long fail_to_call;
    std::vector<int> opened;
    std::vector<std::string> errors;
  } cases[] = {
      {3, 3, {44100, 48000}, {}},
      {1,
       std::numeric_limits<long>::max(),  // every call (long is 32 bits on Windows)
       {44100, 48000, 96000, 192000},
       {FAILED_PREFIX + std::string("(runtime_error: meter gone)")}},
  };
  for (const auto& c : cases) {
    Reports reports;
    reports.level_hook = [&](long call) {
      if (call >= c.fail_from_call && call <= c.fail_to_call) {
        throw std::runtime_error("meter gone");
      }
    };
    auto layer = std::make_shared<FakeLoopback>();
    layer->endpoints = USB_ENDPOINTS;
    auto engine = loopback_engine(reports, layer);
    engine->start();
    // The first case keeps recording until stopped, so it ends this wait by reaching 20 calls. The
    // second makes just four calls and ends it by leaving its capture thread.
    ASSERT_TRUE(test::eventually(
        [&] { return layer->uninits.load() == 1 || reports.level_calls.load() >= 20; }));
    engine->stop();
    EXPECT_EQ(layer->opened(), c.opened);
    EXPECT_EQ(reports.error_list(), c.errors);
    EXPECT_EQ(layer->closes.load(), static_cast<int>(c.opened.size()));
    expect_com_balanced(*layer);
  }
}

// stop gives up after its bounded wait while the recorder still waits for its block; the thread
// finishes that block on its own later, after the engine object is gone.
TEST(LoopbackBackEnd, StopWhileRecorderWaitsReturnsAfterTheBoundedWait) {
  Reports reports;
  auto layer = std::make_shared<FakeLoopback>();
  layer->endpoints = USB_ENDPOINTS;
  // Blocks 0 to 4 are delivered and processed, and the recorder then waits inside its sixth call.
  layer->hold_at_block = 5;
  layer->signal = [](int, long) { return 0.25f; };
  auto engine = loopback_engine(reports, layer);
  engine->start();
  ASSERT_TRUE(test::eventually([&] { return layer->holding.load(); }));

  auto t0 = SteadyClock::now();
  engine->stop();
  const double stop_secs = seconds_since(t0);
  // The bounds bracket a wait of about two seconds: a stop that returned early would fail the
  // first, one that waited for the recorder the second.
  EXPECT_GE(stop_secs, 1.9);
  EXPECT_LE(stop_secs, 2.5);

  t0 = SteadyClock::now();
  engine.reset();
  EXPECT_LT(seconds_since(t0), 0.1) << "destroying a stopped engine waits again";
  EXPECT_EQ(layer->uninits.load(), 0) << "the capture thread ended while its recorder waited";
  // The thread is held inside record(), so the count cannot move between this reading and the
  // release.
  const long levels_before = reports.level_calls.load();

  layer->release();
  // Also keeps the test from returning while the thread could still call into reports, which lives
  // on this stack.
  ASSERT_TRUE(test::eventually([&] { return layer->uninits.load() == 1; }));
  // The released block still goes through one per-block step, and then the loop sees the stop and
  // ends. That makes six blocks in all: five before the gate and the held one.
  EXPECT_EQ(reports.level_calls.load(), levels_before + 1) << "the delivered block is processed";
  EXPECT_EQ(layer->blocks.load(), 6);
  EXPECT_EQ(layer->closes.load(), 1);
  EXPECT_TRUE(reports.error_list().empty());
  expect_com_balanced(*layer);
}

TEST(LoopbackBackEnd, SteadyBlocksAllocateNothing) {
  {
    // The counter works: an allocation on this thread is seen.
    const long before = t_allocations;
    // The volatile pointer keeps the compiler from removing the new and delete as a pair without
    // effect, which would leave the counter unchanged.
    auto* volatile probe = new std::vector<int>(8);
    delete probe;
    ASSERT_GT(t_allocations, before);
  }
  Reports reports;
  auto layer = std::make_shared<FakeLoopback>();
  layer->endpoints = USB_ENDPOINTS;
  layer->signal = [](int channel, long frame) {
    return static_cast<float>(0.5 * std::sin(0.01 * frame + channel));
  };
  auto engine = loopback_engine(reports, layer);
  engine->start();
  // Once this many blocks are done, the slot for block 199 has certainly been written, and the
  // comparison below does not read a leftover zero.
  ASSERT_TRUE(
      test::eventually([&] { return layer->blocks.load() >= FakeLoopback::TRACKED_BLOCKS + 1; }));
  engine->stop();
  // The first two blocks may allocate while buffers are set up. From the start of block 2 to the
  // start of block 199 the thread's count must not move, so a single allocation anywhere in
  // between fails the test.
  constexpr long FIRST_STEADY_BLOCK = 2;
  EXPECT_EQ(layer->allocations_at_block[FakeLoopback::TRACKED_BLOCKS - 1],
            layer->allocations_at_block[FIRST_STEADY_BLOCK])
      << "blocks " << FIRST_STEADY_BLOCK << " to " << FakeLoopback::TRACKED_BLOCKS - 1
      << " allocated";
  EXPECT_TRUE(reports.error_list().empty());
}

}  // namespace
}  // namespace korvane
