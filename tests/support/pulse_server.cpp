#include "support/pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {

PrivatePulseServer::PrivatePulseServer(const std::string& description, int channels, Kind kind) {
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  try {
    if (kind == Kind::pipewire) {
      start_pipewire();
    } else {
      start_pulseaudio();
    }
    for (const std::string& e : env()) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::system("pactl info >/dev/null 2>&1") != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string logs;
        for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
          if (f.path().extension() == ".log")
            logs += "\n" + f.path().filename().string() + ":\n" + read_file(f.path());
        }
        throw std::runtime_error("the sound server did not come up" + logs);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++sinks_;
    load_null_sink(SINK, description, channels);
    set_default_sink(SINK);
  } catch (...) {
    stop_all();  // no destructor runs for a half-made object
    throw;
  }
}

void PrivatePulseServer::start_pulseaudio() {
  const std::string d = dir_.path().string();
  socket_ = d + "/pulse.sock";
  // Every file the daemon writes stays in the folder; -n loads no default modules, so there are
  // no sinks but the null sinks of the test and nothing suspends them. Should the test die
  // before it stops the daemon, the daemon leaves by itself once no client is left.
  pids_.push_back(spawn_logged(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=20", "--use-pid-file=no",
       "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
       "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"},
      {"HOME=" + d, "XDG_RUNTIME_DIR=" + d + "/run", "XDG_CONFIG_HOME=" + d + "/config"},
      dir_ / "pulseaudio.log"));
}

void PrivatePulseServer::start_pipewire() {
  const std::string d = dir_.path().string();
  const std::string bus = d + "/run/bus";
  socket_ = d + "/run/pulse/native";
  // The session manager leaves without a session bus: a private one. A PULSE_RUNTIME_PATH
  // left in the environment would move pipewire-pulse's socket.
  const std::vector<std::string> env = {"HOME=" + d,
                                        "XDG_RUNTIME_DIR=" + d + "/run",
                                        "XDG_CONFIG_HOME=" + d + "/config",
                                        "XDG_STATE_HOME=" + d + "/state",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus,
                                        "PULSE_RUNTIME_PATH=" + d + "/run/pulse"};
  pids_.push_back(spawn_logged(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}, env,
      dir_ / "dbus.log"));
  auto wait_for = [&](const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for(bus);
  pids_.push_back(spawn_logged({"pipewire"}, env, dir_ / "pipewire.log"));
  wait_for(d + "/run/pipewire-0");
  pids_.push_back(spawn_logged({"wireplumber"}, env, dir_ / "wireplumber.log"));
  pids_.push_back(spawn_logged({"pipewire-pulse"}, env, dir_ / "pipewire-pulse.log"));
}

PrivatePulseServer::~PrivatePulseServer() {
  stop_all();
}

void PrivatePulseServer::stop_all() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
  pids_.clear();
  ::unsetenv("PULSE_SERVER");
}

void PrivatePulseServer::pactl(const std::string& args) const {
  const std::string cmd = "pactl " + args + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void PrivatePulseServer::load_null_sink(const std::string& name, const std::string& description,
                                        int channels) const {
  // The module's arguments take a quoted value whole; the properties inside quote theirs again
  // (a description may hold spaces, not quotes).
  pactl("load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(RATE) +
        " channels=" + std::to_string(channels) + " \"sink_properties='device.description=\\\"" +
        description + "\\\"'\"");
}

std::string PrivatePulseServer::add_sink(const std::string& description, int channels) {
  const std::string name = std::string(SINK) + std::to_string(++sinks_);
  load_null_sink(name, description, channels);
  return name;
}

void PrivatePulseServer::set_default_sink(const std::string& sink_name) const {
  // PipeWire's session manager takes a moment to adopt a sink just loaded; until it has, the
  // server answers "Not supported".
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string cmd = "pactl set-default-sink " + sink_name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pactl("set-default-sink " + sink_name);
}

int PrivatePulseServer::play(const std::vector<float>& samples, int channels,
                             const std::string& sink) {
  const auto file = dir_ / ("play" + std::to_string(++players_) + ".f32");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  // A generous buffer, so a loaded machine does not starve the player.
  return spawn_logged({"pacat", "--playback", "--raw", "--format=float32le",
                       "--rate=" + std::to_string(RATE), "--channels=" + std::to_string(channels),
                       "--latency-msec=200", "--device=" + sink, file.string()},
                      {}, dir_ / ("play" + std::to_string(players_) + ".log"));
}

void PrivatePulseServer::stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void PrivatePulseServer::kill_server() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    ::kill(*it, SIGKILL);
    int status = 0;
    ::waitpid(*it, &status, 0);
  }
  pids_.clear();
}

std::vector<std::string> PrivatePulseServer::env() const {
  const std::string d = dir_.path().string();
  return {"PULSE_SERVER=unix:" + socket_, "PULSE_RUNTIME_PATH=" + d + "/client",
          "PULSE_COOKIE=" + d + "/cookie"};
}

}  // namespace korvane::test
