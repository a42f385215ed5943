// The Windows loopback layer. All Windows-only code of loopback capture lives in this file.
#ifdef _WIN32

#include <objbase.h>

#include "core/engine/loopback_platform.h"

namespace korvane {
namespace {

// COM is set up per capture thread, in the multithreaded apartment. The WASAPI endpoint list and
// recorder are still to be written; until then no endpoint is offered, so the start-up check and
// the settings window show no loopback choice.
class WindowsLoopbackCapture final : public LoopbackCapture {
 public:
  void thread_init() override { com_initialised_ = SUCCEEDED(CoInitializeEx(nullptr, 0)); }
  // CoUninitialize only balances a successful CoInitializeEx; after a failed one (another
  // apartment model on this thread) it would tear down someone else's COM.
  void thread_uninit() override {
    if (com_initialised_) CoUninitialize();
    com_initialised_ = false;
  }
  std::vector<LoopbackEndpoint> list_endpoints() override { return {}; }
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& endpoint, int) override {
    throw LoopbackError("Loopback recording is not available for " + endpoint.name);
  }

 private:
  static thread_local bool com_initialised_;
};

thread_local bool WindowsLoopbackCapture::com_initialised_ = false;

}  // namespace

std::shared_ptr<LoopbackCapture> make_wasapi_loopback_capture() {
  return std::make_shared<WindowsLoopbackCapture>();
}

}  // namespace korvane

#endif  // _WIN32
