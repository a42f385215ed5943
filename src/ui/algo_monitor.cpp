/*
 * Turns the engine's readings into four painted canvases and two coloured labels. On each full
 * pass AlgoMonitorDrawing writes items into a canvas's next() buffer, commit() swaps that buffer
 * in if it differs from the picture shown and requests a repaint, and paintEvent() later walks the
 * shown items. The labels work alike: a new look is compared with the stored one, and only the
 * differences reach Qt. Text is measured by CanvasTextMetrics for the drawing code and laid out
 * again by the canvas for painting, so both must keep the same fonts and text settings. Without
 * trace data, a record of the last inputs and canvas sizes lets update() skip the whole pass.
 */
#include "ui/algo_monitor.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "ui/graph_fill.h"
#include "ui/live_label.h"
#include "ui/paint_outline.h"
#include "ui/theme.h"

namespace korvane {
namespace {

constexpr int ODF_HEIGHT_PX = 56;
constexpr int HISTORY_HEIGHT_PX = 40;
constexpr int ACF_HEIGHT_PX = 40;
constexpr int CONF_WIDTH_PX = 80;
constexpr int CONF_HEIGHT_PX = 20;
constexpr int ROW_LABEL_CHARS = 3;
constexpr int DISPLAY_LABEL_CHARS = 7;
constexpr int CANVAS_GAP_PX = 4;
constexpr int ROW_GAP_PX = 3;
constexpr int LINE_LABEL_GAP_PX = 3;

// Parsing a colour name costs more than painting a short line: the few names the monitor uses
// are parsed once (UI thread only).
const QColor& colour(std::string_view name) {
  // Searched from the front, which is quick for a handful of names. Entries are not removed, so
  // the list grows by one for each distinct name passed in.
  static std::vector<std::pair<std::string, QColor>> parsed;
  for (const auto& [n, c] : parsed) {
    if (n == name) return c;
  }
  // The name is copied into a string because the view may point to text that does not outlive this
  // call.
  parsed.emplace_back(std::string(name), QColor(QString::fromLatin1(
                                             name.data(), static_cast<qsizetype>(name.size()))));
  return parsed.back().second;
}

QString colour_style(std::string_view fg, std::string_view bg) {
  return QStringLiteral("color: %1; background: %2;")
      .arg(QString::fromLatin1(fg.data(), static_cast<qsizetype>(fg.size())),
           QString::fromLatin1(bg.data(), static_cast<qsizetype>(bg.size())));
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(colour_style(palette::FG_DIM, palette::PANEL_BG));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

// Measures in widths of the digit 0: at 7 pixels a digit, 7 characters reserve 49 pixels. In a
// proportional font, letters wider than a digit take more than their share.
int chars_wide(const QFont& font, int chars) {
  return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

// Where a text of `size` starts so that its anchor lands on the item's point.
QPointF text_origin(const MonitorItem& it, QSizeF size) {
  using Anchor = MonitorItem::Anchor;
  // The item's point is the anchor and the result is the top-left corner of the text. For a 20 ×
  // 10 text at (100, 50), kMiddleLeft gives (100, 45), kBottomRight (80, 40) and kBottomMiddle
  // (90, 40).
  const qreal x = it.x0, y = it.y0, w = size.width(), h = size.height();
  switch (it.anchor) {
    case Anchor::kMiddleLeft:
      return {x, y - h / 2};
    case Anchor::kTopRight:
      return {x - w, y};
    case Anchor::kBottomRight:
      return {x - w, y - h};
    case Anchor::kBottomMiddle:
      return {x - w / 2, y - h};
    case Anchor::kTopLeft:
      return {x, y};
    case Anchor::kCentre:
      break;
  }
  // Reached by kCentre, and by a value without a case of its own: the 20 × 10 text at (100, 50)
  // starts at (90, 45).
  return {x - w / 2, y - h / 2};
}

QPen line_pen(const MonitorItem& it) {
  QPen pen(colour(it.outline), it.width);
  // Qt's default square cap would lengthen the line, and each dash, by half the pen width at both
  // ends.
  pen.setCapStyle(Qt::FlatCap);
  // Qt counts dash lengths in pen widths, so the item's lengths are divided by the width: a dash
  // of 4 on a pen 2 wide becomes 2 units and is painted 4 long. Without a positive dash_on the
  // line stays solid.
  if (it.dash_on > 0) {
    pen.setDashPattern(
        {static_cast<qreal>(it.dash_on) / it.width, static_cast<qreal>(it.dash_off) / it.width});
  }
  return pen;
}

}  // namespace

// These must be the same theme fonts as in MonitorCanvas's constructor, or the drawing code would
// place text by sizes that the canvas does not paint.
CanvasTextMetrics::CanvasTextMetrics() : tiny_(theme::font_tiny()), mono_(theme::font_mono()) {}

MonitorTextSize CanvasTextMetrics::size(std::string_view text, MonitorItem::Font font) const {
  for (const Entry& e : cache_) {
    if (e.font == font && e.text == text) return e.size;
  }
  static constexpr std::size_t ENTRIES = 64;
  // A full cache is emptied as a whole, which bounds its memory without tracking the age of
  // entries. Texts still in use are simply measured again.
  if (cache_.size() >= ENTRIES) cache_.clear();
  // Laid out as MonitorCanvas::static_text lays it out, so the box is the one painted.
  QStaticText laid_out(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  laid_out.setTextFormat(Qt::PlainText);
  laid_out.prepare(QTransform(), font == MonitorItem::Font::kMono ? mono_ : tiny_);
  const QSizeF s = laid_out.size();
  // Rounded up so that the whole-pixel box is not smaller than the text: a width of 23.2 becomes
  // 24.
  const MonitorTextSize size{static_cast<int>(std::ceil(s.width())),
                             static_cast<int>(std::ceil(s.height()))};
  cache_.push_back({std::string(text), font, size});
  return size;
}

MonitorCanvas::MonitorCanvas(QWidget* parent)
    : QWidget(parent), tiny_(theme::font_tiny()), mono_(theme::font_mono()) {
  // Tells Qt not to erase the background before painting. This obliges paintEvent() to cover every
  // pixel, which its opening fill does.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// The returned reference points into texts_ and holds only until the next call that adds an entry
// or clears the cache. paintEvent() finishes with one text before it asks for the next.
const QStaticText& MonitorCanvas::static_text(const MonitorItem& it, const QFont& font) {
  // Laying a text out is the dearest part of a repaint; the texts of a canvas come from a small
  // set (legend, grid marks, readings), so each is laid out once.
  for (const TextCacheEntry& e : texts_) {
    // Colour is not part of the key: it comes from the painter's pen, so one layout serves the
    // same text in different colours.
    if (e.font == it.font && e.text == it.text) return e.laid_out;
  }
  if (texts_.size() >= TEXT_CACHE_ENTRIES) texts_.clear();
  QStaticText laid_out(QString::fromUtf8(it.text.data(), static_cast<qsizetype>(it.text.size())));
  laid_out.setTextFormat(Qt::PlainText);
  laid_out.setPerformanceHint(QStaticText::AggressiveCaching);
  laid_out.prepare(QTransform(), font);
  texts_.push_back({std::string(it.text), it.font, std::move(laid_out)});
  return texts_.back().laid_out;
}

bool MonitorCanvas::commit() {
  // Called 50 times a second; a picture that did not change is not painted again.
  if (next_ == shown_) return false;
  // After the swap next_ holds the picture that was on screen until now, so the drawing code has
  // to replace its contents, not add to them.
  std::swap(next_, shown_);
  // Counts requests, not paints: Qt may merge several requests into one paint event.
  ++repaints_;
  if (pacer_) {
    pacer_->request(this);
  } else {
    QWidget::update();
  }
  return true;
}

void MonitorCanvas::showEvent(QShowEvent* e) {
  // The layout has given the canvas its size by the time it is first shown.
  laid_out_ = true;
  QWidget::showEvent(e);
  // On the first show the surface goes from 1 × 1 to its real size, so a picture computed earlier
  // was made for the wrong dimensions.
  if (pacer_) pacer_->surface_changed();
}

void MonitorCanvas::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Before the first show a resize is not reported, because surface_width() and surface_height()
  // still answer 1 whatever the widget's size.
  if (pacer_ && laid_out_) pacer_->surface_changed();
}

void MonitorCanvas::paintEvent(QPaintEvent*) {
  using Kind = MonitorItem::Kind;
  QPainter p(this);
  p.fillRect(rect(), QColor(theme::DARK_BG));
  // Items are painted in list order, so a later one covers an earlier one. Pen, brush and font
  // carry over between items, which is why each case sets the ones it relies on.
  for (const MonitorItem& it : shown_.items) {
    switch (it.kind) {
      case Kind::kPolygon:
      case Kind::kPolyline: {
        // Polygons and polylines share path_ as a scratch buffer; clearing it keeps its capacity
        // from one repaint to the next.
        path_.clear();
        for (const MonitorPoint& pt : shown_.points_of(it)) path_.emplace_back(pt.x, pt.y);
        // A polygon recognised as a graph's filled area goes to the dedicated fill, with spans_ as
        // its reusable work buffer. Other polygons take Qt's general path.
        if (it.kind == Kind::kPolygon && is_graph_polygon(path_)) {
          fill_graph_polygon(p, path_, colour(it.fill), spans_);
        } else if (it.kind == Kind::kPolygon) {
          p.setPen(Qt::NoPen);
          p.setBrush(colour(it.fill));
          p.drawPolygon(path_.data(), static_cast<int>(path_.size()));
        } else {
          p.setPen(line_pen(it));
          p.setBrush(Qt::NoBrush);
          p.drawPolyline(path_.data(), static_cast<int>(path_.size()));
        }
        break;
      }
      case Kind::kLine:
        p.setPen(line_pen(it));
        p.drawLine(it.x0, it.y0, it.x1, it.y1);
        break;
      case Kind::kRect:
        // Fill and outline are independent, and an empty name leaves that part out. The rectangle
        // excludes x1 and y1: from x0 = 10 to x1 = 30 the fill covers 20 columns, 10 to 29.
        if (!it.fill.empty()) {
          p.fillRect(QRect(it.x0, it.y0, it.x1 - it.x0, it.y1 - it.y0), colour(it.fill));
        }
        if (!it.outline.empty()) {
          paint_outline(p, QRect(it.x0, it.y0, it.x1 - it.x0, it.y1 - it.y0), colour(it.outline));
        }
        break;
      case Kind::kEllipse:
        p.setPen(Qt::NoPen);
        p.setBrush(colour(it.fill));
        p.drawEllipse(QRect(it.x0, it.y0, it.x1 - it.x0, it.y1 - it.y0));
        break;
      case Kind::kText: {
        p.setPen(colour(it.fill));
        const QFont& font = it.font == MonitorItem::Font::kMono ? mono_ : tiny_;
        p.setFont(font);
        const QStaticText& text = static_text(it, font);
        // A negative clip_x1 means no clipping. Otherwise only the columns left of it are painted:
        // 60 keeps columns 0 to 59, and 0 hides the text entirely. The save and restore keep the
        // clip from cutting off later items.
        if (it.clip_x1 >= 0) {
          p.save();
          p.setClipRect(QRect(0, 0, it.clip_x1, height()));
          p.drawStaticText(text_origin(it, text.size()), text);
          p.restore();
        } else {
          p.drawStaticText(text_origin(it, text.size()), text);
        }
        break;
      }
    }
  }
  // The border goes over the picture, which may reach the canvas's edges.
  paint_outline(p, rect(), QColor(theme::ACCENT2));
}

AlgoMonitor::AlgoMonitor(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(theme::PANEL_BG));
  setPalette(pal);

  const QFont label_font = theme::font_label();
  const QFont tiny_font = theme::font_tiny();
  const QFont mono_font = theme::font_mono();
  auto row_label = [&](const char* text) {
    QLabel* l = make_label(this, QString::fromLatin1(text), label_font);
    l->setFixedWidth(chars_wide(label_font, ROW_LABEL_CHARS));
    return l;
  };
  // The height is fixed while the width follows the window, so a resize changes the horizontal
  // room of these canvases only.
  auto canvas = [&](int height) {
    auto* c = new MonitorCanvas(this);
    c->setFixedHeight(height);
    c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return c;
  };
  // A fixed-size display label, coloured through its palette: a new text never asks the layout
  // for another size, a new look is no style-sheet polish.
  auto display_label = [&](const MonitorLabelLook& look) {
    auto* l = new QLabel(QString::fromUtf8(look.text.c_str()), this);
    l->setFont(mono_font);
    live_label::set_colours(l, colour(look.fg), colour(look.bg));
    l->setAlignment(Qt::AlignCenter);
    // The height comes from the size hint, so the font has to be set before this line.
    l->setFixedSize(chars_wide(mono_font, DISPLAY_LABEL_CHARS), l->sizeHint().height());
    return l;
  };

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);

  // Row 1: the trace, with the column of confidence, octave badge and stability at the right.
  auto* row1 = new QHBoxLayout();
  row1->setSpacing(0);
  row1->addWidget(row_label("ODF"));
  row1->addSpacing(CANVAS_GAP_PX);
  _canvas = canvas(ODF_HEIGHT_PX);
  // The stretch of 1 gives the trace all the width that the caption, the gaps and the right-hand
  // column leave over.
  row1->addWidget(_canvas, 1);
  row1->addSpacing(CANVAS_GAP_PX);
  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  auto add_line = [&](const char* caption, QWidget* display, int above, int below) {
    auto* line = new QHBoxLayout();
    line->setSpacing(0);
    line->setContentsMargins(0, above, 0, below);
    line->addWidget(make_label(this, QString::fromLatin1(caption), tiny_font));
    line->addSpacing(LINE_LABEL_GAP_PX);
    line->addWidget(display);
    column->addLayout(line);
  };
  _conf_canvas = new MonitorCanvas(this);
  _conf_canvas->setFixedSize(CONF_WIDTH_PX, CONF_HEIGHT_PX);
  add_line("CONF  ", _conf_canvas, 2, 1);
  // The look is stored first and the label built from it, here and for the stability label.
  // _show_look() compares against the stored look, so it must match what the label shows from the
  // start.
  _fix_look = AlgoMonitorDrawing::octave_badge("");
  _fix_label = display_label(_fix_look);
  add_line("OCT   ", _fix_label, 1, 1);
  _stab_look = AlgoMonitorDrawing::stability_look(-1.0);
  _stab_label = display_label(_stab_look);
  add_line("STAB  ", _stab_label, 1, 2);
  row1->addLayout(column);
  rows->addLayout(row1);

  auto add_row = [&](const char* caption, MonitorCanvas* c) {
    rows->addSpacing(ROW_GAP_PX);
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(row_label(caption));
    row->addSpacing(CANVAS_GAP_PX);
    row->addWidget(c, 1);
    row->addSpacing(CANVAS_GAP_PX);
    rows->addLayout(row);
  };
  _bpm_hist_canvas = canvas(HISTORY_HEIGHT_PX);
  add_row("BPM", _bpm_hist_canvas);
  _acf_canvas = canvas(ACF_HEIGHT_PX);
  add_row("ACF", _acf_canvas);
}

void AlgoMonitor::update(const std::vector<double>& flux, const std::vector<double>& thr,
                         const std::vector<bool>& ons, double conf, std::string_view fix,
                         const std::vector<double>& bpm_history, double bpm_min, double bpm_max,
                         const std::vector<double>& acf_scores, const std::vector<double>& acf_bpms,
                         double acf_peak_bpm, double stability) {
  _unchanged = false;
  // All three trace lists must be empty for the pass to count as idle; one non-empty list forces a
  // full redraw.
  if (flux.empty() && thr.empty() && ons.empty()) {
    if (_same_idle_inputs(conf, fix, bpm_history, bpm_min, bpm_max, acf_scores, acf_bpms,
                          acf_peak_bpm, stability)) {
      _unchanged = true;
      return;
    }
  } else {
    // The canvases are about to show a running trace that the idle record does not describe. If
    // the record stayed valid, stopping with the same readings as before the run would match it
    // and leave the old trace on screen.
    _idle.valid = false;
  }
  _draw_odf(flux, thr, ons);
  _draw_conf(conf);
  _show_octave_badge(fix);
  _draw_stability(stability);
  _draw_bpm_history(bpm_history);
  _draw_acf(acf_scores, acf_bpms, bpm_min, bpm_max, acf_peak_bpm);
}

// Covers the four canvases only; the two labels are repainted by Qt itself.
void AlgoMonitor::set_pacer(FramePacer* pacer) {
  for (MonitorCanvas* c : {_canvas, _conf_canvas, _bpm_hist_canvas, _acf_canvas}) {
    c->set_pacer(pacer);
  }
}

namespace {
// Bit for bit: -0 and 0 print differently, and a NaN is the same NaN again.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// The sizes are compared first so that memcmp stays within both buffers. Empty vectors skip it
// because their data() may be null, which memcmp does not accept even for a length of zero.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
}  // namespace

bool AlgoMonitor::_same_idle_inputs(double conf, std::string_view fix,
                                    const std::vector<double>& bpm_history, double bpm_min,
                                    double bpm_max, const std::vector<double>& acf_scores,
                                    const std::vector<double>& acf_bpms, double acf_peak_bpm,
                                    double stability) {
  // The canvas sizes count as inputs because the pictures are computed for them. A resize, or the
  // first show with its change from 1 × 1, therefore makes the next idle pass draw again.
  const int sizes[] = {_canvas->surface_width(),          _canvas->surface_height(),
                       _conf_canvas->surface_width(),     _conf_canvas->surface_height(),
                       _bpm_hist_canvas->surface_width(), _bpm_hist_canvas->surface_height(),
                       _acf_canvas->surface_width(),      _acf_canvas->surface_height()};
  IdleInputs& in = _idle;
  // The single numbers come before the vectors, so a changed reading usually ends the comparison
  // before any list is walked.
  if (in.valid && same_bits(in.conf, conf) && same_bits(in.bpm_min, bpm_min) &&
      same_bits(in.bpm_max, bpm_max) && same_bits(in.acf_peak_bpm, acf_peak_bpm) &&
      same_bits(in.stability, stability) && in.fix == fix &&
      same_bits(in.bpm_history, bpm_history) && same_bits(in.acf_scores, acf_scores) &&
      same_bits(in.acf_bpms, acf_bpms) &&
      std::equal(std::begin(sizes), std::end(sizes), in.sizes.begin(), in.sizes.end())) {
    return true;
  }
  // The copies keep their capacity.
  in.valid = true;
  // The new inputs are recorded before anything is drawn from them, so a caller that gets false
  // must go on to draw every part. Otherwise the next identical pass would be skipped with an
  // outdated picture on screen.
  in.conf = conf;
  in.bpm_min = bpm_min;
  in.bpm_max = bpm_max;
  in.acf_peak_bpm = acf_peak_bpm;
  in.stability = stability;
  in.fix = fix;
  in.bpm_history = bpm_history;
  in.acf_scores = acf_scores;
  in.acf_bpms = acf_bpms;
  in.sizes.assign(std::begin(sizes), std::end(sizes));
  return false;
}

void AlgoMonitor::_draw_odf(const std::vector<double>& flux, const std::vector<double>& thr,
                            const std::vector<bool>& ons) {
  // The trace is the one picture computed through the _drawing member, whose scale_max() the
  // monitor also exposes; the others are called on the class. When the call returns false nothing
  // is committed and the picture shown stays.
  if (_drawing.draw_odf(flux, thr, ons, _canvas->surface_width(), _canvas->surface_height(),
                        _canvas->next(), _metrics)) {
    _canvas->commit();
  }
}

void AlgoMonitor::_draw_conf(double conf) {
  if (AlgoMonitorDrawing::draw_conf(conf, _conf_canvas->surface_width(),
                                    _conf_canvas->surface_height(), _conf_canvas->next())) {
    _conf_canvas->commit();
  }
}

void AlgoMonitor::_show_octave_badge(std::string_view fix) {
  _show_look(_fix_label, _fix_look, AlgoMonitorDrawing::octave_badge(fix));
}

void AlgoMonitor::_draw_stability(double stability) {
  _show_look(_stab_label, _stab_look, AlgoMonitorDrawing::stability_look(stability));
}

void AlgoMonitor::_draw_bpm_history(const std::vector<double>& history) {
  AlgoMonitorDrawing::draw_bpm_history(history, _bpm_hist_canvas->surface_width(),
                                       _bpm_hist_canvas->surface_height(), _bpm_hist_canvas->next(),
                                       _metrics);
  // Committed unconditionally, as is the ACF curve: commit() itself drops a picture equal to the
  // one shown.
  _bpm_hist_canvas->commit();
}

void AlgoMonitor::_draw_acf(const std::vector<double>& scores, const std::vector<double>& bpms,
                            double bpm_min, double bpm_max, double peak_bpm) {
  AlgoMonitorDrawing::draw_acf(scores, bpms, bpm_min, bpm_max, peak_bpm,
                               _acf_canvas->surface_width(), _acf_canvas->surface_height(),
                               _acf_canvas->next(), _metrics);
  _acf_canvas->commit();
}

void AlgoMonitor::_show_look(QLabel* label, MonitorLabelLook& shown, MonitorLabelLook look) {
  if (look == shown) return;
  // Text and colours are checked separately, so a new reading in the same colours leaves the
  // palette alone, and a change of colour alone does not set the text again.
  if (look.text != shown.text) label->setText(QString::fromUtf8(look.text.c_str()));
  if (look.fg != shown.fg || look.bg != shown.bg) {
    live_label::set_colours(label, colour(look.fg), colour(look.bg));
  }
  // Stored last, since the comparisons above need the old look; look is a by-value copy and can be
  // moved from.
  shown = std::move(look);
}

}  // namespace korvane
