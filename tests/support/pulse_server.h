// A private sound server for the loopback tests, speaking PulseAudio's protocol: a PulseAudio
// daemon, or PipeWire with its session manager and pipewire-pulse on a private session bus, in a
// folder of the test's own, with null sinks; this process's environment points at it.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::test {

class PrivatePulseServer {
 public:
  enum class Kind { pulseaudio, pipewire };
  // Starts the server with one null sink named SINK, described as `description`, the default.
  explicit PrivatePulseServer(const std::string& description = "KORVANE test sink",
                              int channels = 2, Kind kind = Kind::pulseaudio);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  static constexpr const char* SINK = "korvane_sink";
  static constexpr int RATE = 48000;

  // Another null sink; returns its sink name.
  std::string add_sink(const std::string& description, int channels = 2);
  void set_default_sink(const std::string& sink_name) const;
  // Plays interleaved float32 samples at RATE into a sink (a pacat process); returns its id.
  int play(const std::vector<float>& samples, int channels, const std::string& sink = SINK);
  // Ends a player that play() started and waits for it.
  static void stop(int pid);
  // Kills the server's processes outright (SIGKILL), as a crash would, and waits for them.
  void kill_server();
  // "NAME=value" entries that point another process at this server.
  std::vector<std::string> env() const;

 private:
  void start_pulseaudio();
  void start_pipewire();
  void stop_all();
  void pactl(const std::string& args) const;
  void load_null_sink(const std::string& name, const std::string& description, int channels) const;
  TempDir dir_;
  std::vector<int> pids_;  // the daemons, in the order they started
  std::string socket_;
  int sinks_ = 0;
  int players_ = 0;
};

}  // namespace korvane::test
