// The tests' own sockets on 127.0.0.1, the same calls on POSIX systems and on Windows (Winsock:
// its SOCKET is no file descriptor, its buffers are char*, and it has no MSG_DONTWAIT, accept4 or
// SOCK_CLOEXEC).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace korvane::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline const SocketHandle NO_SOCKET = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

// Winsock wants one start-up per process before its first call.
inline void start_sockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

// A new socket of `type` (SOCK_STREAM or SOCK_DGRAM) that the programs a test starts do not
// inherit; NO_SOCKET when there is none.
inline SocketHandle open_socket(int type, bool non_blocking = false) {
  start_sockets();
#ifdef _WIN32
  const SocketHandle s = ::socket(AF_INET, type, 0);
  if (s == NO_SOCKET) return s;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = non_blocking ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &on);
  return s;
#else
  return ::socket(AF_INET, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
#endif
}

inline void close_socket(SocketHandle s) {
  if (s == NO_SOCKET) return;
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

inline int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
#ifdef _WIN32
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
#else
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
#endif
}

// Whether `s` has something to read (or its end) within `timeout_ms`.
inline bool socket_readable(SocketHandle s, int timeout_ms) {
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
  return poll_sockets(&p, 1, timeout_ms) > 0;
}

inline long receive_some(SocketHandle s, void* buf, std::size_t size) {
  return static_cast<long>(::recv(s, static_cast<char*>(buf), static_cast<int>(size), 0));
}

inline SocketHandle accept_socket(SocketHandle listener) {
#ifdef _WIN32
  const SocketHandle s = ::accept(listener, nullptr, nullptr);
  if (s != NO_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline int set_int_option(SocketHandle s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t bound_port(SocketHandle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Binds `s` to 127.0.0.1 on a free port; false when it cannot.
inline bool bind_loopback(SocketHandle s) {
  const sockaddr_in a = loopback_address(0);
  return s != NO_SOCKET && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace korvane::test
