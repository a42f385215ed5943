// The bytes the OSC sender puts on the wire: one OSC 1.0 message with an address and a single
// argument (float, int32 or string), encoded by liblo, alone or in a time-tagged bundle, and the
// SLIP framing (OSC 1.1) that delimits messages on a TCP stream. SLIP is chosen over a length
// prefix because a receiver that joins or recovers mid-stream finds the next message at the next
// END byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::osc {

using Packet = std::vector<std::uint8_t>;
using Argument = std::variant<float, std::int32_t, std::string>;

inline constexpr std::uint8_t SLIP_END = 0xC0;
inline constexpr std::uint8_t SLIP_ESC = 0xDB;
inline constexpr std::uint8_t SLIP_ESC_END = 0xDC;
inline constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;

// Whether `address` is an OSC address a receiver can match literally: "/" and one or more parts
// separated by "/", none empty, of printable ASCII other than space and the pattern characters
// # * , ? [ ] { }. Checked where a typed address enters; the sender passes the older paths on
// as stored.
bool valid_address(std::string_view address);

// The address is passed to liblo as it is. Nothing when liblo refuses the message or when the
// address or a string argument holds a NUL byte, which an OSC string cannot carry.
std::optional<Packet> encode(const std::string& address, const Argument& argument);

// An OSC time tag: seconds since 1900-01-01 UTC (the NTP epoch) and 1/2^32 fractions of a second.
struct TimeTag {
  std::uint32_t sec = 0;
  std::uint32_t frac = 0;
  bool operator==(const TimeTag&) const = default;
};

// Seconds since 1900-01-01 UTC to a time tag, the fraction rounded to the nearest step. Values
// outside the tag's range (before 1900, after 2036) and non-finite ones take the nearest end.
TimeTag time_tag(double ntp_secs);

// The NTP seconds of the system clock's present moment, read through liblo.
double ntp_now();

// An OSC bundle holding one message (`address` with `argument`, as encode builds it) to be
// dispatched at `tag`, built by liblo. Nothing where encode gives nothing.
std::optional<Packet> encode_bundle(const std::string& address, const Argument& argument,
                                    TimeTag tag);

// END, the packet with END and ESC bytes escaped, END. The leading END closes whatever noise
// a receiver may hold, so each frame stands on its own.
Packet slip_frame(std::span<const std::uint8_t> packet);

}  // namespace korvane::osc
