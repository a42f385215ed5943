// The engine monitor of the main window: the onset-detection trace, the confidence bar, the
// octave badge, the stability figure, the BPM history and the candidate-tempo curve, redrawn on
// every poll pass. The pictures are computed by AlgoMonitorDrawing (core); the canvases here
// only paint them, and only when a picture changed.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QStaticText>
#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

#include "core/monitor/algo_monitor_drawing.h"
#include "ui/frame_pacer.h"

class QLabel;

namespace korvane {

// A drawing area with the monitor's background and border that paints one MonitorDrawing.
class MonitorCanvas : public QWidget {
  Q_OBJECT
 public:
  explicit MonitorCanvas(QWidget* parent);

  // The size the drawings work with: 1 × 1 until the canvas has first been shown (laid out).
  int surface_width() const { return laid_out_ ? width() : 1; }
  int surface_height() const { return laid_out_ ? height() : 1; }

  // The buffer the next picture is written into; commit() shows it unless it equals the picture
  // shown, and returns whether a repaint was requested. The two buffers trade places, so once
  // both have grown to a picture's size nothing allocates.
  MonitorDrawing& next() { return next_; }
  bool commit();

  const MonitorDrawing& drawing() const { return shown_; }
  // Repaints through `pacer` from now on (null: at once).
  void set_pacer(FramePacer* pacer) { pacer_ = pacer; }
  int repaints_requested() const { return repaints_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  const QStaticText& static_text(const MonitorItem& it, const QFont& font);

  static constexpr std::size_t TEXT_CACHE_ENTRIES = 64;
  struct TextCacheEntry {
    std::string text;
    MonitorItem::Font font;
    QStaticText laid_out;
  };

  MonitorDrawing shown_, next_;
  std::vector<TextCacheEntry> texts_;
  std::vector<QPoint> path_;  // the points of one path, in Qt's type
  std::vector<QRect> spans_;  // a trace's filled area, one span per column
  QFont tiny_, mono_;
  bool laid_out_ = false;
  int repaints_ = 0;
  FramePacer* pacer_ = nullptr;
};

// Text sizes in the canvases' fonts, exactly as a canvas lays the text out; each text is measured
// once (the monitor's texts come from a small set).
class CanvasTextMetrics : public MonitorTextMetrics {
 public:
  CanvasTextMetrics();
  MonitorTextSize size(std::string_view text, MonitorItem::Font font) const override;

 private:
  struct Entry {
    std::string text;
    MonitorItem::Font font;
    MonitorTextSize size;
  };
  QFont tiny_, mono_;
  mutable std::vector<Entry> cache_;
};

class AlgoMonitor : public QWidget {
  Q_OBJECT
 public:
  explicit AlgoMonitor(QWidget* parent);

  // QWidget::update() stays the repaint; the overload below redraws from the engine's data.
  using QWidget::update;
  // Redraws every part, in this order: trace, confidence, octave badge, stability, BPM history,
  // candidate-tempo curve. The three trace lists have equal length, and so have the two curve
  // lists (the curve sorted by BPM).
  void update(const std::vector<double>& flux, const std::vector<double>& thr,
              const std::vector<bool>& ons, double conf, std::string_view fix,
              const std::vector<double>& bpm_history, double bpm_min, double bpm_max,
              const std::vector<double>& acf_scores, const std::vector<double>& acf_bpms,
              double acf_peak_bpm, double stability);

  double scale_max() const { return _drawing.scale_max(); }
  // The canvases repaint through `pacer` from now on (null: at once).
  void set_pacer(FramePacer* pacer);
  // Whether the last update() found the idle inputs it drew before and changed nothing.
  bool unchanged() const { return _unchanged; }

  MonitorCanvas* _canvas = nullptr;  // onset-detection trace
  MonitorCanvas* _conf_canvas = nullptr;
  QLabel* _fix_label = nullptr;
  QLabel* _stab_label = nullptr;
  MonitorCanvas* _bpm_hist_canvas = nullptr;
  MonitorCanvas* _acf_canvas = nullptr;

 private:
  void _draw_odf(const std::vector<double>& flux, const std::vector<double>& thr,
                 const std::vector<bool>& ons);
  void _draw_conf(double conf);
  void _show_octave_badge(std::string_view fix);
  void _draw_stability(double stability);
  void _draw_bpm_history(const std::vector<double>& history);
  void _draw_acf(const std::vector<double>& scores, const std::vector<double>& bpms, double bpm_min,
                 double bpm_max, double peak_bpm);
  // Sets the label's text and colours when they differ from what it shows.
  static void _show_look(QLabel* label, MonitorLabelLook& shown, MonitorLabelLook look);

  // What the last pass without a trace was drawn from. Without a trace (stopped) every part is
  // drawn from its inputs alone, so the same inputs on canvases of the same size would draw the
  // same pictures again.
  struct IdleInputs {
    bool valid = false;
    double conf = 0, bpm_min = 0, bpm_max = 0, acf_peak_bpm = 0, stability = 0;
    std::string fix;
    std::vector<double> bpm_history, acf_scores, acf_bpms;
    std::vector<int> sizes;
  };
  // Whether the inputs are those of the last idle pass; records them when not.
  bool _same_idle_inputs(double conf, std::string_view fix, const std::vector<double>& bpm_history,
                         double bpm_min, double bpm_max, const std::vector<double>& acf_scores,
                         const std::vector<double>& acf_bpms, double acf_peak_bpm,
                         double stability);

  AlgoMonitorDrawing _drawing;
  CanvasTextMetrics _metrics;
  IdleInputs _idle;
  bool _unchanged = false;
  MonitorLabelLook _fix_look, _stab_look;
};

}  // namespace korvane
