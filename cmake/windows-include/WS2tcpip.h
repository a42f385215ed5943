// Windows file systems ignore letter case; this one does not, and MinGW names it ws2tcpip.h.
#include <ws2tcpip.h>
