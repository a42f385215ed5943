// The loopback layer of systems other than Windows: the sound server's monitor sources.
#ifndef _WIN32

#include "core/engine/loopback_platform.h"
#include "core/engine/loopback_pulse.h"

namespace korvane {

std::shared_ptr<LoopbackCapture> make_unix_loopback_capture() {
  return std::make_shared<PulseLoopbackCapture>();
}

}  // namespace korvane

#endif  // !_WIN32
