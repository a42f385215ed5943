// A second Ableton Link peer for the tests, an ordinary Link user with Link's own clock and
// start/stop sync on: it joins the session, waits for one other peer, then for SECONDS writes what
// it sees every 10 ms, each line dated on the monotonic clock (the program's clock) so the test can
// set it against the leader's ticks:
//
//   ready <time>                         another peer has joined
//   sample <time> <peers> <bpm> <phase> <playing> <play_time>
//                                        the session at <time>: phase at quantum 4, whether it
//                                        plays (1/0) and since when (the state's time)
//   tempo_set <time> <bpm>               this peer changed the session tempo (--set-tempo)
//   no_peer                              nobody joined within PEER_WAIT_SECS; exit status 2
//
// Usage: link_peer SECONDS [--set-tempo AFTER_SECS BPM]
#include <ableton/Link.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

constexpr double QUANTUM = 4.0;
constexpr double OWN_BPM = 100.0;  // the leader's tempo must replace it
constexpr double PEER_WAIT_SECS = 10.0;
constexpr auto SAMPLE_EVERY = std::chrono::milliseconds(10);
constexpr int BRACKET_ROUNDS = 5;

double mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A reading of Link's clock and the monotonic time it was taken at, from the narrowest of a few
// bracketed readings; taken afresh for every sample, so the two clocks' drift never adds up.
struct Reading {
  std::chrono::microseconds link;
  double mono;
};

Reading read_clocks(const ableton::Link& link) {
  Reading best{};
  double narrowest = 1e9;
  for (int i = 0; i < BRACKET_ROUNDS; ++i) {
    const double before = mono_now();
    const auto l = link.clock().micros();
    const double after = mono_now();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {l, (before + after) / 2.0};
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 5 && std::strcmp(argv[2], "--set-tempo") == 0)) {
    std::fprintf(stderr, "usage: %s SECONDS [--set-tempo AFTER_SECS BPM]\n", argv[0]);
    return 64;
  }
  const double seconds = std::atof(argv[1]);
  const double change_after = argc == 5 ? std::atof(argv[3]) : -1.0;
  const double change_bpm = argc == 5 ? std::atof(argv[4]) : 0.0;

  ableton::Link link(OWN_BPM);
  link.enableStartStopSync(true);
  link.enable(true);
  const double wait_end = mono_now() + PEER_WAIT_SECS;
  while (link.numPeers() < 1) {
    if (mono_now() > wait_end) {
      std::printf("no_peer\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double start = mono_now();
  std::printf("ready %.6f\n", start);

  bool changed = change_after < 0.0;
  for (double now = start; now < start + seconds; now = mono_now()) {
    if (!changed && now >= start + change_after) {
      auto state = link.captureAppSessionState();
      const Reading r = read_clocks(link);
      state.setTempo(change_bpm, r.link);
      link.commitAppSessionState(state);
      std::printf("tempo_set %.6f %.3f\n", r.mono, change_bpm);
      changed = true;
    }
    const Reading r = read_clocks(link);
    const auto state = link.captureAppSessionState();
    const double play_time =
        r.mono + static_cast<double>((state.timeForIsPlaying() - r.link).count()) / 1e6;
    std::printf("sample %.6f %zu %.6f %.6f %d %.6f\n", r.mono, link.numPeers(), state.tempo(),
                state.phaseAtTime(r.link, QUANTUM), state.isPlaying() ? 1 : 0, play_time);
    std::this_thread::sleep_for(SAMPLE_EVERY);
  }
  link.enable(false);
  return 0;
}
