// Linked into the test programs and the program itself in the ASan build only. ALSA unloads its
// plug-ins whenever a PortAudio session ends, and what a plug-in keeps for the life of the
// process (its share of ALSA's parsed configuration) then shows as a leak of an unknown module,
// which no suppression can name. Here they stay loaded, so LeakSanitizer names them and
// tests/lsan.supp can pass over them; every other library is closed as before.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  static const Close real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "dlclose"));
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
      std::strstr(map->l_name, "/libasound_module_")) {
    return 0;
  }
  return real(handle);
}
