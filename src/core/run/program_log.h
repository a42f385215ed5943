// The program's log from its start: the output is standard error, the audio libraries' messages
// go through the log's filter, and the first line names the version and the settings file.
#pragma once

namespace korvane {

void start_log(const char* version);

}  // namespace korvane
