#include "core/monitor/run_adapters.h"

#include <utility>

namespace korvane {

EngineCallbacks make_engine_callbacks(std::shared_ptr<UiEventQueue> queue,
                                      std::shared_ptr<MonitorData> monitor,
                                      std::shared_ptr<RunToken> run, Clock clock,
                                      double auto_lock_confidence) {
  run->auto_lock_confidence.store(auto_lock_confidence);
  EngineCallbacks cb;
  // A full ring drops the event (counted by the ring): the audio thread never waits for the UI.
  cb.on_beat = [run, clock] {
    if (run->active.load()) run->engine_events.try_push(OnsetEvent{clock()});
  };
  // The analysis thread reports the exact tempo just before the rounded one; both adapters run
  // on that thread, so the value waits here for its report without a lock.
  auto exact = std::make_shared<double>(0.0);
  cb.on_exact_bpm = [exact](double bpm) { *exact = bpm; };
  cb.on_bpm = [monitor, run, exact](double bpm) {
    monitor->append_bpm(bpm);
    const double exact_bpm = std::exchange(*exact, 0.0);
    // The analysis thread stores the confidence just before it reports the tempo, so the value
    // read here is the one of this tempo (the last one, when silence repeats the tempo).
    if (run->active.load()) {
      run->engine_events.try_push(BpmEvent{bpm, monitor->acf_conf.load(), exact_bpm});
    }
  };
  // The capture thread may wait and allocate; its one report per run takes the FIFO.
  cb.on_error = [queue, run](const std::string& message) {
    if (run->active.load()) queue->put(ErrorEvent{message, run});
  };
  cb.on_level = [monitor](std::span<const double> levels) {
    monitor->current_levels.store(levels);
  };
  cb.on_beat_phase = [run](double beat_abs) {
    if (run->active.load()) run->engine_events.try_push(BeatPhaseEvent{beat_abs});
  };
  cb.on_debug_odf = [monitor](double flux, double thr, bool is_onset) {
    monitor->append_odf(flux, thr, is_onset);
  };
  cb.on_debug_acf = [monitor, run](double conf, std::string_view fix) {
    monitor->acf_conf.store(conf);
    monitor->acf_fix.store(parse_octave_fix(fix));
    const double threshold = run->auto_lock_confidence.load();
    if (threshold > 0) monitor->auto_locked.store(conf < threshold);
  };
  cb.on_debug_acf_curve = [monitor](std::span<const double> scores, std::span<const double> bpms) {
    monitor->set_curve(scores, bpms);  // an empty curve changes nothing
  };
  return cb;
}

SenderCallbacks make_sender_callbacks(std::shared_ptr<UiEventQueue> queue) {
  SenderCallbacks cb;
  cb.on_send = [queue](const std::string& label) { queue->put(TargetSendEvent{label}); };
  cb.on_tcp_status = [queue, current = cb.current](const std::string& label, bool connected) {
    if (current->load()) queue->put(TcpStatusEvent{label, connected});
  };
  return cb;
}

}  // namespace korvane
