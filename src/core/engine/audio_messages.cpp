/*
 * Brings the messages that ALSA and JACK would print themselves into the program's log, and writes
 * the log lines for opened devices and audio errors. Once route_audio_library_messages has
 * installed the handlers, each message goes through pass_on, which asks keep_audio_message whether
 * to log it. Living AudioProbing objects raise a shared count that silences the libraries while
 * devices are tried.
 */
#include "core/engine/audio_messages.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <portaudio.h>

#include "core/log.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#ifdef KORVANE_HAVE_JACK
#include <jack/jack.h>
#endif

namespace korvane {
namespace {

// A count rather than a flag lets probes overlap: when one of two ends, 1 is left and messages
// stay dropped. It is process-wide, so it also covers messages raised on other threads.
std::atomic<int> g_probing{0};
bool g_debug = false;  // set once, before any handler is installed

// What libjack says when there is no server to talk to.
constexpr std::array<std::string_view, 5> NO_SERVER_MESSAGES = {
    "Cannot connect to server socket", "Cannot connect to server request channel",
    "jack server is not running", "JackShmReadWritePtr", "Cannot open shm registry"};

void pass_on(const char* library, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // A message of nothing but newlines and spaces would otherwise leave an empty log line.
  if (text.empty()) return;
  if (!keep_audio_message(text, g_probing.load() > 0, g_debug)) return;
  log::event("audio library (", library, "): ", text);
}

#ifndef _WIN32
// ALSA's handler type (alsa/error.h); looked up at run time, since the program links ALSA only
// through PortAudio and a build without it has nothing to quiet.
using AlsaHandler = void (*)(const char* file, int line, const char* function, int err,
                             const char* fmt, ...);
using AlsaSetHandler = int (*)(AlsaHandler);

void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  (void)file;
  (void)line;
  // vsnprintf cuts a longer message to 511 characters and a terminator; the function name and
  // error code are added afterwards and are never cut.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // With function "open", text "no device" and err -2 the line becomes "open: no device (-2)".
  std::string whole = function ? std::string(function) + ": " + text : std::string(text);
  if (err != 0) whole += std::string(" (") + std::to_string(err) + ")";
  pass_on("ALSA", whole);
}
#endif

#ifdef KORVANE_HAVE_JACK
void jack_message(const char* text) {
  // A string_view cannot be built from a null pointer, so null becomes an empty text, which
  // pass_on drops.
  pass_on("JACK", text ? text : "");
}
// JACK's info messages are progress reports, kept only for debugging.
void jack_info(const char* text) {
  if (g_debug) pass_on("JACK", text ? text : "");
}
#endif

}  // namespace

bool keep_audio_message(std::string_view text, bool probing, bool debug) {
  // Tested first, so debugging shows even the messages of a probe.
  if (debug) return true;
  if (probing) return false;
  for (std::string_view m : NO_SERVER_MESSAGES) {
    if (text.find(m) != std::string_view::npos) return false;
  }
  return true;
}

void log_device_opened(std::string_view name, std::string_view host_api, int rate_hz,
                       int block_frames, double capture_latency_secs) noexcept {
  // Spares building the strings when nothing would be written.
  if (!log::enabled()) return;
  try {
    log::event("device opened: ", name, host_api.empty() ? "" : " (", host_api,
               host_api.empty() ? "" : ")", ", ", std::to_string(rate_hz), " Hz, block ",
               std::to_string(block_frames), " frames, capture latency ",
               log::fixed(capture_latency_secs * 1000.0, 1), " ms");
  } catch (...) {
    // No memory for the line: the run goes on without it.
  }
}

void log_audio_error(std::string_view message) noexcept {
  log::event("audio error: ", message);
}

// PortAudio returns null for an index out of range. The name belongs to PortAudio and is valid
// only until it is terminated, so a caller that needs it longer must copy it.
const char* host_api_name(int host_api_index) {
  const PaHostApiInfo* info = Pa_GetHostApiInfo(static_cast<PaHostApiIndex>(host_api_index));
  return info && info->name ? info->name : "";
}

AudioProbing::AudioProbing() noexcept {
  g_probing.fetch_add(1);
}

AudioProbing::~AudioProbing() {
  g_probing.fetch_sub(1);
}

void route_audio_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* debug = std::getenv("KORVANE_DEBUG_AUDIO");
    // Unset, empty and "0" mean off; any other text, even "false", turns debugging on.
    g_debug = debug != nullptr && *debug != '\0' && std::string_view(debug) != "0";
#ifndef _WIN32
    // The lookup yields null when no loaded library has the symbol, and the ALSA handler is then
    // not installed.
    if (void* set = ::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
      reinterpret_cast<AlsaSetHandler>(set)(&alsa_message);
    }
#endif
#ifdef KORVANE_HAVE_JACK
    jack_set_error_function(&jack_message);
    jack_set_info_function(&jack_info);
#endif
  });
}

}  // namespace korvane
