#include "core/run/program_log.h"

#include <exception>

#include "core/config/config.h"
#include "core/engine/audio_messages.h"
#include "core/log.h"

namespace korvane {

void start_log(const char* version) {
  log::set_output(2);
  route_audio_library_messages();
  try {
    log::event("KORVANE ", version, " starting; settings file ",
               default_config_paths().config_file.string());
  } catch (const std::exception&) {
    // A home folder name that cannot be converted: the load line names the file anyway.
  }
}

}  // namespace korvane
