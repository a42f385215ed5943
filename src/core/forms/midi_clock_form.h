// The settings window's MIDI clock row without its widget: the choices of the port box and what
// Save stores. The live port list comes from core/sync/midi_port.h; everything here is plain.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace korvane {

struct MidiPortChoice {
  std::string text;   // as the box shows it
  std::string value;  // what `midi_clock_port` becomes
  bool operator==(const MidiPortChoice&) const = default;
};

inline constexpr const char* MIDI_CHOICE_OFF_TEXT = "Off";
inline constexpr const char* MIDI_CHOICE_VIRTUAL_TEXT = "KORVANE (virtual port)";

// Off, our own virtual port, then `ports` in their order; a saved port that is none of these (a
// device unplugged, a program not running) follows as it is, so it stays chosen.
std::vector<MidiPortChoice> midi_port_choices(const std::vector<std::string>& ports,
                                              const std::optional<std::string>& saved);
// The choice showing the saved value: Off when there is none.
std::size_t saved_midi_choice(const std::vector<MidiPortChoice>& choices,
                              const std::optional<std::string>& saved);
// Save: a record without the key keeps it absent while the clock stays off.
void assign_midi_clock_port(const std::string& chosen, Config& cfg);

}  // namespace korvane
