// Windows file systems ignore letter case; this one does not, and MinGW names it winsock2.h.
#include <winsock2.h>
