// The Windows shell facilities the program uses, behind one small interface. On other systems
// they do nothing.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The application user-model ID the taskbar knows the program by. The same in every version,
// so a taskbar button pinned before an upgrade is still the program's own after it.
inline constexpr const char* APP_USER_MODEL_ID = "Dunel.KORVANE";

// Whether Windows takes `id` as an application user-model ID: dot-separated parts
// (CompanyName.ProductName[.SubProduct[.Version]]), none empty, at least two, at most 128
// characters in all and no spaces.
bool valid_app_user_model_id(std::string_view id);

// Sets the process's explicit application user-model ID (taskbar grouping and icon on Windows);
// an ID that is not valid is not handed to the shell. The result is ignored: a failure only
// affects how the taskbar groups the window.
void set_app_user_model_id(const std::string& id);

}  // namespace korvane
