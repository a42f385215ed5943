#include "support/test_support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/sync/midi_port.h"

extern char** environ;

namespace korvane::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = base / ("korvane-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directories(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may make folders read-only to provoke write failures; undo that before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind a UDP receiver on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpReceiver::~UdpReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> UdpReceiver::take() {
  std::vector<std::string> got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.emplace_back(buf, strnlen(buf, static_cast<std::size_t>(n)));
  }
}

std::optional<std::string> UdpReceiver::receive_packet(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(timeout.count(), 0))) != 1) {
    return std::nullopt;
  }
  char buf[1500];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> UdpReceiver::take_packets() {
  std::vector<std::string> got;
  char buf[1500];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

int spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log) {
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('=') + 1);
    bool replaced = false;
    for (const std::string& mine : env) replaced = replaced || mine.rfind(name, 0) == 0;
    if (!replaced) env_strings.push_back(var);
  }
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start " + argv.at(0));
  return pid;
}

}  // namespace korvane::test

namespace korvane::test {

PrivateAudioServer::PrivateAudioServer(int rate_hz) : rate_hz_(rate_hz) {
  // What the script's env.sh would export; set before anything reads it.
  const std::string audio = (dir_.path() / "audio").string();
  std::string name;
  {
    const std::string cmd = "printf %s '" + audio + "' | cksum | cut -c1-8";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run cksum");
    char buf[64] = {};
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = '\0';
    ::pclose(p);
    name = std::string("korvane") + buf;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  }
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  ::setenv("XDG_CONFIG_HOME", audio.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (audio + "/run").c_str(), 1);
  start();
}

PrivateAudioServer::~PrivateAudioServer() {
  try {
    // A killed server keeps its place among the few JACK servers a machine may run until a
    // server of the same name starts again: start one and stop it properly.
    if (killed_) run_script("start");
    run_script("stop");
  } catch (...) {
    // The folder goes anyway; a server that could not be stopped was started by this test.
  }
}

void PrivateAudioServer::run_script(const std::string& command) const {
  const std::string script = env_or("KORVANE_SOURCE_DIR", ".") + "/scripts/test-audio-device";
  std::string cmd = "'" + script + "' " + command + " '" + (dir_.path() / "audio").string() + "'";
  if (command == "start") cmd += " " + std::to_string(rate_hz_);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void PrivateAudioServer::start() {
  run_script("start");
  killed_ = false;
  // The script's own capture got through; this process's clients are then asked for the way the
  // program asks (START's MIDI back-end pick), so no test begins on a server that refuses them.
  if (!eventually([] { return pick_midi_backend() == MidiBackend::kJack; },
                  std::chrono::milliseconds(10000))) {
    throw std::runtime_error("the test's JACK server takes no client of this process");
  }
}

void PrivateAudioServer::keep_alsa_plugins_loaded() {
  std::vector<std::string> plugins;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libasound_module_") != std::string::npos) {
          static_cast<std::vector<std::string>*>(out)->push_back(name);
        }
        return 0;
      },
      &plugins);
  for (const std::string& p : plugins) ::dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void PrivateAudioServer::freeze_server(bool frozen) const {
  const std::string pid_text = read_file(dir_.path() / "audio" / "jackd.pid");
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid <= 0 || ::kill(pid, frozen ? SIGSTOP : SIGCONT) != 0) {
    throw std::runtime_error("cannot signal the server");
  }
}

void PrivateAudioServer::kill_server() {
  const std::string pid_text = read_file(dir_.path() / "audio" / "jackd.pid");
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) throw std::runtime_error("cannot kill the server");
  killed_ = true;
  // Wait until it is gone: a zombie counts as gone (its parent, not this test, reaps it).
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return;
    ::usleep(10000);
  }
  throw std::runtime_error("the killed server did not end");
}

void PrivateAudioServer::play(const std::vector<float>& samples) const {
  std::ofstream out(dir_.path() / "audio" / "wav.f32", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write the device's file");
}

}  // namespace korvane::test
