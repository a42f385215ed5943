// The loopback layer of systems other than Windows.
#ifndef _WIN32

#include "core/engine/loopback_platform.h"

namespace korvane {
namespace {

// No loopback endpoints here; the settings window offers none.
class NoLoopbackCapture final : public LoopbackCapture {
 public:
  void thread_init() override {}
  void thread_uninit() override {}
  std::vector<LoopbackEndpoint> list_endpoints() override { return {}; }
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int) override {
    throw LoopbackError("Loopback capture is only available on Windows");
  }
};

}  // namespace

std::shared_ptr<LoopbackCapture> make_unix_loopback_capture() {
  return std::make_shared<NoLoopbackCapture>();
}

}  // namespace korvane

#endif  // !_WIN32
