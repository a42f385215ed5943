// The Linux tests' private JACK server with its virtual wav-file device
// (scripts/test-audio-device), one per test that needs to kill or freeze its own server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

#include "core/sync/midi_port.h"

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
    name = std::string("kvt") + buf;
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
  // This process owns the server: it ends with the process if nobody stops it (a test killed
  // at its time limit).
  if (command == "start") cmd += " " + std::to_string(rate_hz_) + " " + std::to_string(::getpid());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void PrivateAudioServer::start() {
  run_script("start");
  killed_ = false;
  // The script's own capture got through; this process's clients are then asked for the way the
  // program asks (START's MIDI back-end pick), so no test begins on a server that refuses them.
  // A loaded machine (three test sets at once) may take long to let in the first one.
  if (!eventually([] { return pick_midi_backend() == MidiBackend::kJack; },
                  std::chrono::milliseconds(60000))) {
    throw std::runtime_error("the test's JACK server takes no client of this process");
  }
}

std::filesystem::path PrivateAudioServer::wav_file() const { return dir_.path() / "audio" / "wav.f32"; }

bool start_process_audio_device(std::unique_ptr<PrivateAudioServer>& device) {
  const char* wanted = std::getenv("KORVANE_TEST_AUDIO_DEVICE");
  if (!wanted || std::string(wanted) != "1" || GTEST_FLAG_GET(list_tests)) return true;
  try {
    device = std::make_unique<PrivateAudioServer>(std::stoi(env_or("KORVANE_TEST_RATE", "44100")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the virtual audio input did not start: %s\n", e.what());
    return false;
  }
  ::setenv("KORVANE_TEST_DEVICE", PrivateAudioServer::DEVICE, 1);
  ::setenv("KORVANE_TEST_WAVFILE", device->wav_file().c_str(), 1);
  ::setenv("KORVANE_TEST_RATE", std::to_string(device->rate_hz()).c_str(), 1);
  return true;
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
  std::ofstream out(wav_file(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write the device's file");
}

}  // namespace korvane::test
