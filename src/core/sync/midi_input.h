// The MIDI input of the operator's controller, over RtMidi on the back-end the clock output uses
// (JACK MIDI when a JACK server runs, else the ALSA sequencer). A setting names another
// program's or device's output port to connect to, or MIDI_VIRTUAL_PORT for an input of our own
// that others connect to (port "controls" of a client named "KORVANE").
//
// Messages arrive on RtMidi's thread (JACK's process thread, or RtMidi's ALSA reader): they are
// read there into MidiInMessage and handed over through a lock-free single-producer queue, which
// the run controller's poll pass drains on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/midi_controls.h"

namespace korvane {

inline constexpr const char* MIDI_INPUT_PORT_NAME = "controls";

class MidiInput {
 public:
  virtual ~MidiInput() = default;
  // UI thread: the oldest message not yet taken, none when none waits.
  virtual std::optional<MidiInMessage> next() = 0;
  // Why the input can receive no more (its MIDI server went away), or "" while it can.
  virtual std::string lost() const { return {}; }
};

struct MidiInputOpenResult {
  std::unique_ptr<MidiInput> input;  // null when opening failed
  std::string error;                 // why, for the status line
};

// The ports an input can connect to (for JACK "client:port"); nothing when the back-end cannot
// be reached or does not answer within 3 s.
std::vector<std::string> list_midi_inputs();
// Opens our own input for MIDI_VIRTUAL_PORT, else one connected to the named port. `waker` runs
// on RtMidi's thread after each message is queued, to wake a resting poll loop; it must only
// post. A MIDI system that does not answer within 3 s is an error.
MidiInputOpenResult open_midi_input(const std::string& port, std::function<void()> waker);

}  // namespace korvane
