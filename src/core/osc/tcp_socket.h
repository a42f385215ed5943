// A small socket layer for the OSC sender: name resolution, one-datagram UDP sends and a TCP
// stream whose writes never block. The sender writes on the UI thread, so a peer that stops
// reading must cost a failed write, not a frozen window, and a message must reach the stream
// whole or the stream must end. For the same reason lookups and connects end at a deadline,
// however many peers never answer. Works with BSD sockets and, in principle, Winsock; every
// platform difference stays in tcp_socket.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::net {

enum class Transport { kUdp, kTcp };

// One resolved destination, IPv4 or IPv6.
struct Endpoint {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  alignas(8) std::array<std::byte, 128> addr{};  // holds a sockaddr_storage
  std::uint32_t addr_len = 0;
};

// Resolves a numeric address or a host name ("localhost") with the system resolver, in the
// system's order of preference. Empty when it cannot be resolved. An empty host is refused:
// the resolver would take it for the local wildcard address. Blocks for as long as the system
// resolver takes, which has no time-out of its own: see Lookup.
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, Transport transport);

// Whether the sender takes `host` as a target's address: an IPv4 address as four decimal parts
// 0…255 without leading zeros, an IPv6 address literal, or a host name of letters, digits,
// hyphens and underscores in dot-separated labels ("localhost", "desk.local", "my_pc"). Text of digits and dots only must
// be a full dotted quad, so "127.1" or "192.168.1" cannot pass for a name; blanks, empty labels
// and other characters are refused.
bool usable_host(std::string_view host);

// What a Lookup asks: `resolve` when empty; tests put a resolver of their own in its place.
using Resolver = std::function<std::vector<Endpoint>(const std::string& host, std::uint16_t port,
                                                     Transport transport)>;

// One name lookup whose caller can stop waiting for it. A host name with no reachable name
// server can hold the system resolver for a long time, so the lookup runs on a detached helper
// thread that shares ownership of the answer with this object: one that never returns costs an
// idle thread and nothing else, and an answer that comes too late is dropped. A numeric
// address is parsed at once, without a thread and without asking the resolver.
class Lookup {
 public:
  Lookup(const std::string& host, std::uint16_t port, Transport transport,
         const Resolver& resolver = {});

  bool ready() const;
  // Waits for the answer until `deadline`; true when it is in.
  bool wait(std::chrono::steady_clock::time_point deadline) const;
  // The answer, in the resolver's order. Empty while it is not in, and when the host could not
  // be resolved or no helper thread could be started.
  std::vector<Endpoint> endpoints() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A UDP socket bound to one destination, resolved once when opened.
class UdpSocket {
 public:
  // Uses the first of the resolved addresses. Nothing when there is none or no socket can be
  // made.
  static std::optional<UdpSocket> open(const std::vector<Endpoint>& endpoints);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Sends one datagram without blocking; false when the system did not take it.
  bool send(std::span<const std::uint8_t> datagram);

 private:
  UdpSocket(std::intptr_t fd, const Endpoint& dest) : fd_(fd), dest_(dest) {}
  std::intptr_t fd_;
  Endpoint dest_;
};

// A connected, non-blocking TCP stream.
class TcpStream {
 public:
  struct Request {
    std::string host;
    std::uint16_t port = 0;
  };

  // Connects to every request at once: the name lookups and the non-blocking connects of all of
  // them run side by side and all give up at `deadline`, so that many peers that never answer
  // cost no more time than one. Each request tries its resolved addresses in order until one
  // accepts. The streams in request order, nothing where a request failed.
  static std::vector<std::optional<TcpStream>> connect_all(
      const std::vector<Request>& requests, std::chrono::steady_clock::time_point deadline,
      const Resolver& resolver = {});
  // One request of connect_all, given up timeout_secs from now, name lookup included.
  static std::optional<TcpStream> connect(const std::string& host, std::uint16_t port,
                                          double timeout_secs, const Resolver& resolver = {});

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Writes all of `bytes` at once or fails, never waiting. Fails as well when the peer has
  // closed or reset the connection. After a failure the stream is closed, so that a message
  // cut short by a full buffer is never followed by another on the same stream.
  bool write_all_now(std::span<const std::uint8_t> bytes);
  bool is_open() const { return fd_ != INVALID; }
  void close();

 private:
  static constexpr std::intptr_t INVALID = -1;
  explicit TcpStream(std::intptr_t fd) : fd_(fd) {}
  static TcpStream connected(std::intptr_t fd);
  bool peer_gone();
  std::intptr_t fd_;
};

}  // namespace korvane::net
