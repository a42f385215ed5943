/*
 * Chooses the loopback capture layer at compile time, by target platform.
 */
#include "core/engine/loopback_capture.h"

#include "core/engine/loopback_platform.h"

namespace korvane {

std::shared_ptr<LoopbackCapture> platform_loopback_capture() {
#ifdef _WIN32
  return make_wasapi_loopback_capture();
#else
  // Any target without _WIN32 gets this one.
  return make_unix_loopback_capture();
#endif
}

}  // namespace korvane
