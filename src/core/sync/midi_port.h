// The MIDI output the clock writes to, over RtMidi. Two back-ends on Linux: JACK MIDI when a JACK
// server runs (one is looked for without starting one), else the ALSA sequencer. A setting names
// either another program's input port to connect to, or MIDI_VIRTUAL_PORT for a port of our own
// that others connect to (JACK "KORVANE:clock", ALSA client "KORVANE" port "clock").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view MIDI_VIRTUAL_PORT = "KORVANE";
inline constexpr const char* MIDI_CLIENT_NAME = "KORVANE";
inline constexpr const char* MIDI_PORT_NAME = "clock";

// Where clock bytes go. send() runs on the clock thread and must neither block nor allocate; the
// other calls are the UI thread's and safe while send() runs.
class MidiOutput {
 public:
  virtual ~MidiOutput() = default;
  virtual void send(const std::uint8_t* bytes, std::size_t n) noexcept = 0;
  // Why the output can send no more (its MIDI server went away), or "" while it can. Cheap.
  virtual std::string lost() const { return {}; }
  // Before a run: whether this output still reaches the port it was opened on. False when it is
  // lost, or when that port went away (and perhaps came back, unconnected): open a new one.
  virtual bool ready_for_run() const { return lost().empty(); }
};

enum class MidiBackend { kJack, kAlsa };
// JACK when a JACK server answers, else ALSA.
MidiBackend pick_midi_backend();
std::string_view midi_backend_name(MidiBackend b);  // "JACK", "ALSA"

// The output ports of the back-end pick_midi_backend() gives, by the names the setting uses
// (for JACK "client:port"). Nothing when the back-end cannot be reached or does not answer
// within 3 s; never throws.
std::vector<std::string> list_midi_outputs();
std::vector<std::string> list_midi_outputs_now();  // the same without the time limit

struct MidiOpenResult {
  std::unique_ptr<MidiOutput> output;  // null when opening failed
  std::string error;                   // why, for the status line
};
// Opens the virtual port for MIDI_VIRTUAL_PORT, else a port of ours connected to the named one;
// a MIDI system that does not answer within 3 s is an error.
MidiOpenResult open_midi_output(const std::string& port);
MidiOpenResult open_midi_output_now(const std::string& port);  // without the time limit

}  // namespace korvane
