/*
 * Builds the port choices, finds the one to preselect and writes the picked value into the config.
 * An empty string stands for Off throughout, both as a choice's value and in the stored setting.
 */
#include "core/forms/midi_clock_form.h"

#include <algorithm>

#include "core/sync/midi_port.h"

namespace korvane {

std::vector<MidiPortChoice> midi_port_choices(const std::vector<std::string>& ports,
                                              const std::optional<std::string>& saved) {
  std::vector<MidiPortChoice> choices{{MIDI_CHOICE_OFF_TEXT, ""},
                                      {MIDI_CHOICE_VIRTUAL_TEXT, std::string(MIDI_VIRTUAL_PORT)}};
  for (const std::string& p : ports) {
    // Our own virtual port is already there, under its own entry.
    if (p != MIDI_VIRTUAL_PORT) choices.push_back({p, p});
  }
  // Checked after the live ports are in, so a connected saved port is not listed twice; a saved
  // empty string matches Off.
  if (saved && std::ranges::none_of(choices, [&](const auto& c) { return c.value == *saved; })) {
    choices.push_back({*saved, *saved});
  }
  return choices;
}

std::size_t saved_midi_choice(const std::vector<MidiPortChoice>& choices,
                              const std::optional<std::string>& saved) {
  const std::string value = saved.value_or("");
  const auto it = std::ranges::find_if(choices, [&](const auto& c) { return c.value == value; });
  return it == choices.end() ? 0 : static_cast<std::size_t>(it - choices.begin());
}

void assign_midi_clock_port(const std::string& chosen, Config& cfg) {
  // With nothing stored, Off leaves the optional unset; with a port stored, Off replaces it with
  // an empty string.
  if (chosen.empty() && !cfg.midi_clock_port) return;
  cfg.midi_clock_port = chosen;
}

}  // namespace korvane
