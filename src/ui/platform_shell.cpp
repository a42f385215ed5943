/*
 * Checks the form of an application user-model ID, then hands it to the Windows shell as UTF-16;
 * elsewhere only the check runs.
 */
#include "ui/platform_shell.h"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace korvane {

namespace {
constexpr std::size_t MAX_APP_USER_MODEL_ID_CHARS = 128;
}  // namespace

bool valid_app_user_model_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_APP_USER_MODEL_ID_CHARS) return false;
  std::size_t parts = 1;
  char previous = '.';  // a leading dot is an empty first part
  for (const char c : id) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the test below.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return false;  // no spaces, no control characters
    if (c == '.') {
      if (previous == '.') return false;  // an empty part
      ++parts;
    }
    previous = c;
  }
  // "Dunel." reaches two parts and fails only on its trailing dot; "Dunel" fails with one part.
  return previous != '.' && parts >= 2;
}

void set_app_user_model_id(const std::string& id) {
  if (!valid_app_user_model_id(id)) return;
#ifdef _WIN32
  // Length -1 makes n count the terminating null too.
  const int n = MultiByteToWideChar(CP_UTF8, 0, id.c_str(), -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, id.c_str(), -1, wide.data(), n);
  SetCurrentProcessExplicitAppUserModelID(wide.c_str());
#endif
}

}  // namespace korvane
