// A small socket layer for the OSC sender: name resolution, one-datagram UDP sends and a TCP
// stream whose writes never block. The sender writes on the UI thread, so a peer that stops
// reading must cost a failed write, not a frozen window, and a message must reach the stream
// whole or the stream must end. Works with BSD sockets and, in principle, Winsock; every
// platform difference stays in tcp_socket.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
// the resolver would take it for the local wildcard address.
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, Transport transport);

// A UDP socket bound to one destination, resolved once when opened.
class UdpSocket {
 public:
  // Uses the first resolved address. Nothing when the host cannot be resolved or no socket can
  // be made.
  static std::optional<UdpSocket> open(const std::string& host, std::uint16_t port);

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
  // Tries the resolved addresses in order until one accepts; gives up when timeout_secs have
  // passed in all (name resolution itself is not bounded by it). Nothing on failure.
  static std::optional<TcpStream> connect(const std::string& host, std::uint16_t port,
                                          double timeout_secs);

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
  bool peer_gone();
  std::intptr_t fd_;
};

}  // namespace korvane::net
