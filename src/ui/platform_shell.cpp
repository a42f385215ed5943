/*
 * Converts the UTF-8 ID to UTF-16 in two passes, measuring then filling.
 */
#include "ui/platform_shell.h"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace korvane {

void set_app_user_model_id(const std::string& id) {
#ifdef _WIN32
  // Length -1 counts the terminating null too: "abc" gives 4, and 0 means failure.
  const int n = MultiByteToWideChar(CP_UTF8, 0, id.c_str(), -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, id.c_str(), -1, wide.data(), n);
  SetCurrentProcessExplicitAppUserModelID(wide.c_str());
#else
  (void)id;
#endif
}

}  // namespace korvane
