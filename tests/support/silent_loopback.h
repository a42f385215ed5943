// A loopback layer for runs without audio hardware: its endpoints are the test's choice, and an
// opened one records silence at the pace of real time, so a run stays up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/loopback_capture.h"

namespace korvane::test {

class SilentLoopback : public LoopbackCapture {
 public:
  explicit SilentLoopback(std::vector<LoopbackEndpoint> e = {{"Speakers", true}})
      : endpoints(std::move(e)) {}

  std::vector<LoopbackEndpoint> endpoints;
  bool fail_listing = false;
  std::atomic<int> failing_opens{0};  // so many opens fail first

  void thread_init() override {}
  void thread_uninit() override {}
  std::vector<LoopbackEndpoint> list_endpoints() override {
    if (fail_listing) throw LoopbackError("no loopback facility");
    return endpoints;
  }
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int rate) override {
    if (failing_opens.fetch_sub(1) > 0) throw LoopbackError("device busy");
    return std::make_unique<Recorder>(rate);
  }

 private:
  class Recorder : public LoopbackRecorder {
   public:
    explicit Recorder(int rate) : rate_(rate) {}
    int channels() const override { return 1; }
    void record(int frames, std::span<float> out) override {
      std::fill_n(out.begin(), frames, 0.0f);
      std::this_thread::sleep_for(std::chrono::duration<double>(double(frames) / rate_));
    }
    void close() override {}

   private:
    int rate_;
  };
};

}  // namespace korvane::test
