#include "core/tcp_socket.h"

#include <chrono>
#include <cmath>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace korvane::net {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int SEND_FLAGS = 0;
constexpr int RECV_FLAGS = 0;

// Winsock needs one start-up per process before any other call.
void ensure_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
int last_error() {
  return WSAGetLastError();
}
bool would_block(int err) {
  return err == WSAEWOULDBLOCK;
}
bool in_progress(int err) {
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
bool interrupted(int err) {
  return err == WSAEINTR;
}
void close_native(Native s) {
  ::closesocket(s);
}
bool set_non_blocking(Native s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
int poll_native(pollfd* fds, int timeout_ms) {
  return ::WSAPoll(fds, 1, timeout_ms);
}
#else
using Native = int;
// A write to a peer that has gone must fail with an error, never end the process by SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif
constexpr int RECV_FLAGS = MSG_DONTWAIT;

void ensure_started() {}
int last_error() {
  return errno;
}
bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}
bool in_progress(int err) {
  return err == EINPROGRESS;
}
bool interrupted(int err) {
  return err == EINTR;
}
void close_native(Native s) {
  ::close(s);
}
bool set_non_blocking(Native s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int poll_native(pollfd* fds, int timeout_ms) {
  return ::poll(fds, 1, timeout_ms);
}
#endif

constexpr std::intptr_t INVALID_FD = -1;
static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::addr));

Native native(std::intptr_t fd) {
  return static_cast<Native>(fd);
}

// A socket of the endpoint's family: non-blocking, unable to raise SIGPIPE, and not inherited
// by child processes (a browser opened from the program would otherwise hold our connections
// open after we close them).
std::intptr_t open_socket(const Endpoint& ep) {
  ensure_started();
#ifdef _WIN32
  const Native s = ::socket(ep.family, ep.socktype, ep.protocol);
  if (s == INVALID_SOCKET) return INVALID_FD;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#elif defined(SOCK_CLOEXEC)
  const Native s = ::socket(ep.family, ep.socktype | SOCK_CLOEXEC, ep.protocol);
  if (s < 0) return INVALID_FD;
#else
  const Native s = ::socket(ep.family, ep.socktype, ep.protocol);
  if (s < 0) return INVALID_FD;
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  if (!set_non_blocking(s)) {
    close_native(s);
    return INVALID_FD;
  }
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return static_cast<std::intptr_t>(s);
}

const sockaddr* addr_of(const Endpoint& ep) {
  return reinterpret_cast<const sockaddr*>(ep.addr.data());
}

// Waits for a non-blocking connect to finish until `deadline`; true when it succeeded.
bool finish_connect(Native s, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    const auto left = duration<double, std::milli>(deadline - steady_clock::now()).count();
    if (left <= 0.0) return false;
    pollfd p{};
    p.fd = s;
    p.events = POLLOUT;
    const int r = poll_native(&p, static_cast<int>(std::ceil(left)));
    if (r < 0 && interrupted(last_error())) continue;
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      return false;
    }
    return err == 0;
  }
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, Transport transport) {
  std::vector<Endpoint> out;
  if (host.empty() || host.find('\0') != std::string::npos) return out;
  ensure_started();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = transport == Transport::kUdp ? IPPROTO_UDP : IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(Endpoint::addr)) continue;
    Endpoint ep;
    ep.family = ai->ai_family;
    ep.socktype = ai->ai_socktype;
    ep.protocol = ai->ai_protocol;
    std::memcpy(ep.addr.data(), ai->ai_addr, ai->ai_addrlen);
    ep.addr_len = static_cast<std::uint32_t>(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

// --- UdpSocket ---------------------------------------------------------------------------------

std::optional<UdpSocket> UdpSocket::open(const std::string& host, std::uint16_t port) {
  const auto endpoints = resolve(host, port, Transport::kUdp);
  if (endpoints.empty()) return std::nullopt;
  const std::intptr_t fd = open_socket(endpoints.front());
  if (fd == INVALID_FD) return std::nullopt;
  return UdpSocket(fd, endpoints.front());
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), dest_(other.dest_) {
  other.fd_ = INVALID_FD;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ != INVALID_FD) close_native(native(fd_));
    fd_ = other.fd_;
    dest_ = other.dest_;
    other.fd_ = INVALID_FD;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ != INVALID_FD) close_native(native(fd_));
}

bool UdpSocket::send(std::span<const std::uint8_t> datagram) {
  if (fd_ == INVALID_FD) return false;
  for (;;) {
    const auto n = ::sendto(native(fd_), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), SEND_FLAGS, addr_of(dest_),
                            static_cast<socklen_t>(dest_.addr_len));
    if (n < 0 && interrupted(last_error())) continue;
    return static_cast<long long>(n) == static_cast<long long>(datagram.size());
  }
}

// --- TcpStream ---------------------------------------------------------------------------------

std::optional<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port,
                                            double timeout_secs) {
  using namespace std::chrono;
  const auto deadline =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeout_secs));
  for (const Endpoint& ep : resolve(host, port, Transport::kTcp)) {
    if (steady_clock::now() >= deadline) break;
    const std::intptr_t fd = open_socket(ep);
    if (fd == INVALID_FD) continue;
    const Native s = native(fd);
    bool ok = ::connect(s, addr_of(ep), static_cast<socklen_t>(ep.addr_len)) == 0;
    if (!ok && in_progress(last_error())) ok = finish_connect(s, deadline);
    if (ok) {
      // Beat ticks are tiny and must leave at once, not wait for the previous one's ACK.
      int on = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      return TcpStream(fd);
    }
    close_native(s);
  }
  return std::nullopt;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) {
  other.fd_ = INVALID;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = INVALID;
  }
  return *this;
}

TcpStream::~TcpStream() {
  close();
}

void TcpStream::close() {
  if (fd_ != INVALID) close_native(native(fd_));
  fd_ = INVALID;
}

// OSC receivers do not talk back, so anything readable is either data to throw away or the
// end of the stream. Checking before each write finds a closed peer at the first send after it
// left, where a plain write would still succeed once into the void.
bool TcpStream::peer_gone() {
  pollfd p{};
  p.fd = native(fd_);
  p.events = POLLIN;
  if (poll_native(&p, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(p.revents & POLLIN)) return false;
  char scratch[512];
  // Bounded, so that a peer that floods us cannot hold the UI thread here.
  for (int i = 0; i < 16; ++i) {
    const auto n = ::recv(native(fd_), scratch, sizeof scratch, RECV_FLAGS);
    if (n > 0) continue;
    if (n == 0) return true;
    const int err = last_error();
    if (interrupted(err)) continue;
    return !would_block(err);
  }
  return false;
}

bool TcpStream::write_all_now(std::span<const std::uint8_t> bytes) {
  if (fd_ == INVALID) return false;
  if (peer_gone()) {
    close();
    return false;
  }
  for (;;) {
    const auto n = ::send(native(fd_), reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), SEND_FLAGS);
    if (n < 0 && interrupted(last_error())) continue;
    if (static_cast<long long>(n) == static_cast<long long>(bytes.size())) return true;
    // Nothing or only a part went out: either way the stream is given up, since a torn message
    // would put every later message on it out of frame.
    close();
    return false;
  }
}

}  // namespace korvane::net
