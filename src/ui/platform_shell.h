// The Windows shell facilities the program uses, behind one small interface. On other systems
// they do nothing.
#pragma once

#include <string>

namespace korvane {

// Sets the process's explicit application user-model ID (taskbar grouping and icon on Windows).
// The result is ignored: a failure only affects how the taskbar groups the window.
void set_app_user_model_id(const std::string& id);

}  // namespace korvane
