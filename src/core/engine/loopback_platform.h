// The loopback layers of the platforms; platform_loopback_capture() picks the one of this build.
#pragma once

#include <memory>

#include "core/engine/loopback_capture.h"

namespace korvane {

#ifdef _WIN32
// WASAPI loopback of the output devices (loopback_wasapi.cpp).
std::shared_ptr<LoopbackCapture> make_wasapi_loopback_capture();
#else
// The sound server's monitor sources (loopback_unix.cpp).
std::shared_ptr<LoopbackCapture> make_unix_loopback_capture();
#endif

}  // namespace korvane
