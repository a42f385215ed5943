#include "core/osc/tcp_socket.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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

#include "core/thread_name.h"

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
int poll_native(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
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
int poll_native(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}
#endif

constexpr std::intptr_t INVALID_FD = -1;
// A finished lookup does not wake a poll on sockets, so the poll looks again this often while
// a lookup is still out.
constexpr int LOOKUP_RECHECK_MS = 10;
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

// An empty host would be taken for the local wildcard address, and a C string ends at a NUL.
bool resolvable(const std::string& host) {
  return !host.empty() && host.find('\0') == std::string::npos;
}

// getaddrinfo's answer as endpoints; `status` is its return code.
std::vector<Endpoint> addrinfo_endpoints(const std::string& host, std::uint16_t port,
                                         Transport transport, int flags, int& status) {
  std::vector<Endpoint> out;
  status = EAI_NONAME;
  if (!resolvable(host)) return out;
  ensure_started();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = transport == Transport::kUdp ? IPPROTO_UDP : IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (status != 0) return out;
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

// Whether a non-blocking connect that poll reported on has succeeded.
bool connect_succeeded(Native s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return false;
  }
  return err == 0;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const double left = duration<double, std::milli>(deadline - steady_clock::now()).count();
  return left <= 0.0 ? 0 : static_cast<int>(std::min(std::ceil(left), 1e9));
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, Transport transport) {
  int status = 0;
  return addrinfo_endpoints(host, port, transport, 0, status);
}

namespace {

// Labels of 1…63 letters, digits, hyphens and underscores (names that local networks and
// container hosts hand out use them), no hyphen at either end, 253 characters at most, with one
// dot at the end allowed (a fully qualified name); the last label is not all digits (that text is
// a malformed IPv4 address, not a name).
bool host_name_syntax(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = true;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_all_digits = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !last_all_digits;
}

}  // namespace

bool usable_host(std::string_view host) {
  if (host_name_syntax(host)) return true;
  if (host.find(':') != std::string_view::npos) {
    int status = 0;
    const std::vector<Endpoint> found =
        addrinfo_endpoints(std::string(host), 0, Transport::kUdp, AI_NUMERICHOST, status);
    return status == 0 && !found.empty() && found.front().family == AF_INET6;
  }
  // The system's parser also takes "127.1", hexadecimal parts and octal ones with a leading
  // zero, none of which an operator means.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i == host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size();
}

// --- Lookup ------------------------------------------------------------------------------------

struct Lookup::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool done = false;
  std::vector<Endpoint> endpoints;

  void finish(std::vector<Endpoint> found) {
    std::lock_guard lock(mutex);
    endpoints = std::move(found);
    done = true;
    cv.notify_all();
  }
};

Lookup::Lookup(const std::string& host, std::uint16_t port, Transport transport,
               const Resolver& resolver)
    : state_(std::make_shared<State>()) {
  int status = 0;
  std::vector<Endpoint> numeric = addrinfo_endpoints(host, port, transport, AI_NUMERICHOST, status);
  if (status == 0 || !resolvable(host)) {
    state_->finish(std::move(numeric));
    return;
  }
  try {
    std::thread([state = state_, host, port, transport, resolver] {
      name_this_thread("kv-lookup");
      try {
        state->finish(resolver ? resolver(host, port, transport) : resolve(host, port, transport));
      } catch (...) {
        state->finish({});  // a resolver that fails is a host that cannot be resolved
      }
    }).detach();
  } catch (const std::system_error&) {
    state_->finish({});  // no thread to ask on: the host counts as unresolved
  }
}

bool Lookup::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool Lookup::wait(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

std::vector<Endpoint> Lookup::endpoints() const {
  std::lock_guard lock(state_->mutex);
  return state_->endpoints;
}

// --- UdpSocket ---------------------------------------------------------------------------------

std::optional<UdpSocket> UdpSocket::open(const std::vector<Endpoint>& endpoints) {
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

TcpStream TcpStream::connected(std::intptr_t fd) {
  // Beat ticks are tiny and must leave at once, not wait for the previous one's ACK.
  int on = 1;
  ::setsockopt(native(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return TcpStream(fd);
}

std::vector<std::optional<TcpStream>> TcpStream::connect_all(
    const std::vector<Request>& requests, std::chrono::steady_clock::time_point deadline,
    const Resolver& resolver) {
  using std::chrono::steady_clock;
  struct Attempt {
    explicit Attempt(Lookup l) : lookup(std::move(l)) {}
    Lookup lookup;
    std::vector<Endpoint> endpoints;
    std::size_t next = 0;  // the next address to try
    bool resolved = false;
    bool done = false;
    std::intptr_t fd = INVALID_FD;  // a connect in progress
  };
  std::vector<Attempt> attempts;
  attempts.reserve(requests.size());
  for (const Request& r : requests) {
    attempts.emplace_back(Lookup(r.host, r.port, Transport::kTcp, resolver));
  }
  std::vector<std::optional<TcpStream>> out(requests.size());

  // Starts the attempt's next addresses until one connects or is in progress, or none is left.
  const auto start_next = [&](std::size_t i) {
    Attempt& a = attempts[i];
    while (a.fd == INVALID_FD && !a.done) {
      if (a.next == a.endpoints.size() || steady_clock::now() >= deadline) {
        a.done = true;
        break;
      }
      const Endpoint& ep = a.endpoints[a.next++];
      const std::intptr_t fd = open_socket(ep);
      if (fd == INVALID_FD) continue;
      if (::connect(native(fd), addr_of(ep), static_cast<socklen_t>(ep.addr_len)) == 0) {
        out[i] = connected(fd);
        a.done = true;
      } else if (in_progress(last_error())) {
        a.fd = fd;
      } else {
        close_native(native(fd));
      }
    }
  };

  std::vector<pollfd> polled;
  std::vector<std::size_t> owners;  // the attempt of each polled socket
  for (;;) {
    polled.clear();
    owners.clear();
    const Lookup* pending = nullptr;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      Attempt& a = attempts[i];
      if (a.done) continue;
      if (!a.resolved) {
        if (!a.lookup.ready()) {
          if (pending == nullptr) pending = &a.lookup;
          continue;
        }
        a.endpoints = a.lookup.endpoints();
        a.resolved = true;
      }
      start_next(i);
      if (a.fd == INVALID_FD) continue;
      pollfd p{};
      p.fd = native(a.fd);
      p.events = POLLOUT;
      polled.push_back(p);
      owners.push_back(i);
    }
    if (polled.empty() && pending == nullptr) break;
    int wait_ms = ms_until(deadline);
    if (wait_ms == 0) break;
    if (pending != nullptr) wait_ms = std::min(wait_ms, LOOKUP_RECHECK_MS);
    if (polled.empty()) {
      pending->wait(steady_clock::now() + std::chrono::milliseconds(wait_ms));
      continue;
    }
    const int r = poll_native(polled.data(), polled.size(), wait_ms);
    if (r < 0 && !interrupted(last_error())) break;
    if (r <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      Attempt& a = attempts[owners[k]];
      if (connect_succeeded(native(a.fd))) {
        out[owners[k]] = connected(a.fd);
        a.done = true;
      } else {
        close_native(native(a.fd));  // refused: the next address follows on the next pass
      }
      a.fd = INVALID_FD;
    }
  }
  for (const Attempt& a : attempts) {
    if (a.fd != INVALID_FD) close_native(native(a.fd));
  }
  return out;
}

std::optional<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port,
                                            double timeout_secs, const Resolver& resolver) {
  using namespace std::chrono;
  const auto deadline =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeout_secs));
  return std::move(connect_all({Request{host, port}}, deadline, resolver).front());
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
  if (poll_native(&p, 1, 0) <= 0) return false;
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
