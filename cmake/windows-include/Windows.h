// Windows file systems ignore letter case; this one does not, and MinGW names it windows.h.
#include <windows.h>
