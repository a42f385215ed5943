// KORVANEApp: feeding the engine monitor from the run's monitor data.
#include "ui/korvane_app.h"

#include "core/monitor/algo_monitor_drawing.h"

namespace korvane {

void KORVANEApp::_update_algo_monitor() {
  // Each copy is consistent in itself and none takes a lock the audio thread waits on. While
  // stopped `_monitor` is a fresh, empty one, so the monitor shows its idle look.
  // The copies go into buffers kept between passes, so the 50 passes a second allocate nothing.
  const MonitorData& data = *_ctl.monitor();
  MonitorData::OdfTrace& odf = _monitor_copies.odf;
  std::vector<double>& hist = _monitor_copies.hist;
  MonitorData::Curve& curve = _monitor_copies.curve;
  data.odf_copy_to(odf);
  data.bpm_history_copy_to(hist);
  data.curve_copy_to(curve);
  _algo_monitor->update(odf.flux, odf.thr, odf.ons, data.acf_conf.load(),
                        octave_fix_text(data.acf_fix.load()), hist, config().min_bpm.as_double(),
                        config().max_bpm.as_double(), curve.scores, curve.bpms, curve.peak_bpm,
                        AlgoMonitorDrawing::stability_of(hist));
}

}  // namespace korvane
