/*
 * Builds OSC messages through liblo's C API and hands back their bytes as an owned Packet. The
 * plain and the bundled encoder both start from new_message and end in packet_of, so a failure at
 * either step gives nothing rather than a partial packet. Objects and buffers from liblo sit in
 * unique_ptrs, which lets each early return release them.
 */
#include "core/osc/osc_wire.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace korvane::osc {
namespace {

struct MessageFree {
  void operator()(lo_message m) const { lo_message_free(m); }
};
struct BytesFree {
  // liblo allocates the buffer with malloc when it is passed none, so it must go back through
  // free, not delete.
  void operator()(void* p) const { std::free(p); }
};
struct BundleFree {
  void operator()(lo_bundle b) const { lo_bundle_free_recursive(b); }
};

// lo_message is an opaque pointer.
std::unique_ptr<void, MessageFree> new_message(const std::string& address,
                                               const Argument& argument) {
  // liblo reads a C string, so a NUL would silently cut the address short.
  if (address.find('\0') != std::string::npos) return nullptr;
  std::unique_ptr<void, MessageFree> msg(lo_message_new());
  if (!msg) return nullptr;
  // Starts as a failure, so an argument type without a branch below yields no message.
  int added = -1;
  if (const auto* f = std::get_if<float>(&argument)) {
    added = lo_message_add_float(msg.get(), *f);
  } else if (const auto* i = std::get_if<std::int32_t>(&argument)) {
    added = lo_message_add_int32(msg.get(), *i);
  } else if (const auto* s = std::get_if<std::string>(&argument)) {
    if (s->find('\0') != std::string::npos) return nullptr;
    added = lo_message_add_string(msg.get(), s->c_str());
  }
  if (added != 0) return nullptr;
  return msg;
}

std::optional<Packet> packet_of(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return std::nullopt;
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  return Packet(first, first + size);
}

}  // namespace

bool valid_address(std::string_view address) {
  constexpr std::string_view PATTERN_CHARS = "#*,?[]{}";
  // The size test comes first because front() and back() need a non-empty view; it also refuses a
  // lone "/".
  if (address.size() < 2 || address.front() != '/' || address.back() == '/') return false;
  char prev = '\0';
  for (const char c : address) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; elsewhere
    // they fail the second.
    if (c <= ' ' || c > '~' || PATTERN_CHARS.find(c) != std::string_view::npos) return false;
    if (c == '/' && prev == '/') return false;
    prev = c;
  }
  return true;
}

std::optional<Packet> encode(const std::string& address, const Argument& argument) {
  auto msg = new_message(address, argument);
  if (!msg) return std::nullopt;
  std::size_t size = 0;
  std::unique_ptr<void, BytesFree> bytes(
      lo_message_serialise(msg.get(), address.c_str(), nullptr, &size));
  return packet_of(bytes.get(), size);
}

TimeTag time_tag(double ntp_secs) {
  constexpr double TWO_32 = 4294967296.0;
  if (std::isnan(ntp_secs) || ntp_secs <= 0.0) return {};
  const double steps = std::round(ntp_secs * TWO_32);  // exact: a double scaled by 2^32
  // Must precede the casts, since converting an out-of-range double to uint32 is undefined;
  // infinity ends here too.
  if (steps >= TWO_32 * TWO_32) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  const double sec = std::floor(steps / TWO_32);
  // Rounding before the split lets a fraction carry into the seconds: 1.5 gives {1, 2147483648},
  // while 1 - 2^-40 gives {1, 0}.
  return {static_cast<std::uint32_t>(sec), static_cast<std::uint32_t>(steps - sec * TWO_32)};
}

double ntp_now() {
  lo_timetag now;
  lo_timetag_now(&now);
  return now.sec + now.frac / 4294967296.0;
}

std::optional<Packet> encode_bundle(const std::string& address, const Argument& argument,
                                    TimeTag tag) {
  auto msg = new_message(address, argument);
  if (!msg) return std::nullopt;
  std::unique_ptr<void, BundleFree> bundle(lo_bundle_new(lo_timetag{tag.sec, tag.frac}));
  if (!bundle) return std::nullopt;
  // The bundle takes a reference to the message and frees it with itself.
  if (lo_bundle_add_message(bundle.get(), address.c_str(), msg.get()) != 0) return std::nullopt;
  // Only after a successful add: until then msg still owns the message, and keeping it longer
  // would free it twice.
  msg.release();
  std::size_t size = 0;
  std::unique_ptr<void, BytesFree> bytes(lo_bundle_serialise(bundle.get(), nullptr, &size));
  return packet_of(bytes.get(), size);
}

Packet slip_frame(std::span<const std::uint8_t> packet) {
  Packet out;
  out.reserve(packet.size() + 8);
  out.push_back(SLIP_END);
  // No END survives inside the frame: 01 C0 DB becomes C0 01 DB DC DB DD C0.
  for (const std::uint8_t b : packet) {
    if (b == SLIP_END) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_END);
    } else if (b == SLIP_ESC) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_ESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(SLIP_END);
  return out;
}

}  // namespace korvane::osc
