#include "core/thread_name.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace korvane {

void name_this_thread(const char* name) noexcept {
#ifdef _WIN32
  // Looked up at run time: Windows before 10 (1607) has no thread descriptions, and a direct
  // import would keep the program from starting there.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  wchar_t wide[16] = {};
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  set_description(GetCurrentThread(), wide);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace korvane
