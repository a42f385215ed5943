#include "core/osc/osc_wire.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cstdlib>
#include <memory>

namespace korvane::osc {
namespace {

struct MessageFree {
  void operator()(lo_message m) const { lo_message_free(m); }
};
struct BytesFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::optional<Packet> encode(const std::string& address, Argument argument) {
  if (address.find('\0') != std::string::npos) return std::nullopt;
  // lo_message is an opaque pointer.
  std::unique_ptr<void, MessageFree> msg(lo_message_new());
  if (!msg) return std::nullopt;
  const int added = std::holds_alternative<float>(argument)
                        ? lo_message_add_float(msg.get(), std::get<float>(argument))
                        : lo_message_add_int32(msg.get(), std::get<std::int32_t>(argument));
  if (added != 0) return std::nullopt;
  std::size_t size = 0;
  std::unique_ptr<void, BytesFree> bytes(
      lo_message_serialise(msg.get(), address.c_str(), nullptr, &size));
  if (!bytes || size == 0) return std::nullopt;
  const auto* first = static_cast<const std::uint8_t*>(bytes.get());
  return Packet(first, first + size);
}

Packet slip_frame(std::span<const std::uint8_t> packet) {
  Packet out;
  out.reserve(packet.size() + 8);
  out.push_back(SLIP_END);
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
