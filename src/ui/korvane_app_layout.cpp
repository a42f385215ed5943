// KORVANEApp: the rows of the main window and their widgets; the measures are in
// main_window_layout.h.
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/clickable_label.h"
#include "ui/credits.h"
#include "ui/flow_layout.h"
#include "ui/korvane_app.h"
#include "ui/live_label.h"
#include "ui/main_window_layout.h"
#include "ui/readout_label.h"
#include "ui/scrolling_rows.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using namespace layout;

QString from_view(std::string_view v) {
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

const QString STATUS_RUNNING = from_view(STATUS_LISTENING);
const QString BPM_IDLE = from_view(BPM_TEXT_IDLE);
const QString DB_IDLE = QString::fromUtf8(LevelMeter::IDLE_READOUT);

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* fg,
                   const char* bg) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(fg, bg));
  return l;
}

// A titled frame on a PANEL_BG panel of its own, so that the band of the title above the border
// is PANEL_BG too (a group box paints only inside its border); the title's own background hides
// the border line behind the text. Returns the frame; its panel is what goes into the window.
QGroupBox* make_titled_frame(QWidget* parent, const QString& title) {
  QFrame* panel = theme::make_panel(parent, theme::PANEL_BG);
  auto* fill = new QVBoxLayout(panel);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* g = new QGroupBox(title, panel);
  g->setFont(theme::font_label());
  g->setStyleSheet(QStringLiteral("QGroupBox { background: %1; border: %4px solid %2; margin-top: "
                                  "%5px; } QGroupBox::title { color: %3; background: %1; "
                                  "subcontrol-origin: margin; left: %6px; padding: 0px; }")
                       .arg(theme::PANEL_BG, theme::ACCENT2, theme::FG_DIM)
                       .arg(FRAME_BORDER)
                       .arg(FRAME_TITLE_TOP)
                       .arg(FRAME_TITLE_LEFT));
  fill->addWidget(g);
  return g;
}

}  // namespace

void KORVANEApp::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The credit bar is built first because it creates the status text the top bar shows; it is
  // placed last so it sits at the bottom edge.
  _build_status_bar(nullptr);
  _build_top_bar(root);
  // The rows below the top bar scroll on a screen too small for the window; START/STOP stays.
  _rows_area = new ScrollingRows(this);
  QBoxLayout* rows = _rows_area->rows();
  _build_vu_meter(rows);
  _build_display(rows);
  _build_bar_indicator(rows);
  _build_bpm_controls(rows);
  _build_preset_bar(rows);
  _build_algo_monitor(rows);
  _build_dots_panel(rows);
  _build_status_bar(rows);
  root->addWidget(_rows_area);
}

namespace {

QPushButton* make_button(QWidget* parent, const QString& text, int pad_x, int pad_y) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // A click leaves the keyboard focus where it was, so a stray Space cannot press the button
  // again (STOP in the middle of a show); Tab still reaches every button.
  b->setFocusPolicy(Qt::TabFocus);
  b->setFont(theme::font_head());
  b->setProperty("korvane_padding", QStringLiteral("%1px %2px").arg(pad_y).arg(pad_x));
  return b;
}

QHBoxLayout* row_in(QWidget* panel, int l, int t, int r, int b) {
  auto* h = new QHBoxLayout(panel);
  h->setContentsMargins(l, t, r, b);
  h->setSpacing(0);
  return h;
}

void add_row(QBoxLayout* root, QWidget* w, int margin_x, int top, int bottom) {
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(margin_x, top, margin_x, bottom);
  wrap->addWidget(w);
  root->addLayout(wrap);
}

}  // namespace

void KORVANEApp::_build_status_bar(QBoxLayout* root) {
  if (!root) {
    // A long message (a failure's reason) is elided rather than widening the fixed-size window.
    _status_var = new ElidedLabel(QStringLiteral("Ready."), STATUS_RUNNING);
    _status_var->setFont(theme::font_label());
    _status_var->setStyleSheet(
        QStringLiteral("color: %1; background: %2;").arg(theme::FG_DIM, theme::DARK_BG));
    _status_var->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return;
  }
  auto* panel = theme::make_panel(this, theme::DARK_BG);
  auto* h = row_in(panel, 0, 0, 0, 0);
  const QString maker =
      credits::maker_line() + QStringLiteral("  \u2022  Brought to you free  \u2022  ");
  struct Piece {
    QString text;
    const char* fg;
  };
  for (const Piece& piece :
       {Piece{QStringLiteral("KORVANE made with "), theme::FG_DIM},
        Piece{QStringLiteral("\u2764"), theme::ACCENT}, Piece{maker, theme::FG_DIM},
        Piece{QStringLiteral("\u2615  Buy me a coffee (or beer \U0001F37A)"), theme::GREEN}}) {
    auto* l = new ClickableLabel(piece.text, panel, [this] { _open_donate(); });
    l->setFont(theme::font_label());
    l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(piece.fg, theme::DARK_BG));
    h->addWidget(l);
  }
  h->addStretch(1);
  _link_lbl = new QLabel(panel);
  _link_lbl->setFont(theme::font_label());
  _link_lbl->setStyleSheet(
      QStringLiteral("color: %1; background: %2;").arg(theme::FG_DIM, theme::DARK_BG));
  _link_lbl->hide();
  h->addWidget(_link_lbl);
  add_row(root, panel, ROW_MARGIN_X, 0, CREDITS_GAP_BELOW);
}

void KORVANEApp::_build_top_bar(QBoxLayout* root) {
  auto* panel = theme::make_panel(this, theme::DARK_BG);
  auto* h = row_in(panel, 0, TOP_INSET_Y, 0, TOP_INSET_Y);
  auto* about = make_button(panel, QStringLiteral("?"), TOP_ICON_PAD_X, TOP_BUTTON_PAD_Y);
  _style_button(about, theme::ACCENT2, theme::FG);
  connect(about, &QPushButton::clicked, this, &KORVANEApp::_open_about);
  h->addWidget(about);
  h->addSpacing(TOP_ICON_GAP);
  _btn_settings = make_button(panel, QStringLiteral("\u2699"), TOP_ICON_PAD_X, TOP_BUTTON_PAD_Y);
  _style_button(_btn_settings, theme::ACCENT2, theme::FG);
  connect(_btn_settings, &QPushButton::clicked, this, &KORVANEApp::_open_settings);
  h->addWidget(_btn_settings);
  h->addSpacing(TOP_STATUS_GAP);
  _status_var->setParent(panel);
  h->addWidget(_status_var, 1);
  h->addSpacing(BUTTON_GAP);
  _btn_resync =
      make_button(panel, QStringLiteral("\u27f3  RESYNC"), RESYNC_PAD_X, TOP_BUTTON_PAD_Y);
  _style_button(_btn_resync, theme::ACCENT2, theme::FG);
  _btn_resync->setEnabled(false);
  connect(_btn_resync, &QPushButton::clicked, this, [this] { _ctl.resync(); });
  h->addWidget(_btn_resync);
  h->addSpacing(BUTTON_GAP);
  _btn_start = make_button(panel, QStringLiteral("\u25b6  START"), START_PAD_X, TOP_BUTTON_PAD_Y);
  _style_button(_btn_start, theme::GREEN, theme::DARK_BG);
  connect(_btn_start, &QPushButton::clicked, this, [this] { _ctl.toggle(); });
  h->addWidget(_btn_start);
  add_row(root, panel, ROW_MARGIN_X, 0, 0);
}

void KORVANEApp::_build_vu_meter(QBoxLayout* root) {
  auto* panel = theme::make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, ROW_INSET_X, VU_INSET_Y, ROW_INSET_X, VU_INSET_Y);
  h->addSpacing(VU_LEAD);
  _vu_canvas = new MeterCanvas(panel, theme::DARK_BG, theme::ACCENT2);
  _vu_canvas->setFixedHeight(VU_HEIGHT);
  h->addWidget(_vu_canvas, 1);
  h->addSpacing(BUTTON_GAP);
  _vu_db_label = new ReadoutLabel(DB_IDLE, panel);
  _vu_db_label->setTextFormat(Qt::PlainText);  // a reading is never rich text
  _vu_db_label->setFont(theme::font_mono());
  live_label::set_colours(_vu_db_label, QColor(theme::FG_DIM), QColor(theme::PANEL_BG));
  _vu_db_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // As wide as the widest reading ("-99.9 dB"; the meter never shows a longer one), so that no
  // reading loses its sign, even in a fallback font whose signs are wider than its digits.
  // Fixed in both directions, as high as the meter: a new reading never relayouts the window.
  const QFontMetrics fm(theme::font_mono());
  int readout_w = fm.horizontalAdvance('0') * LevelMeter::READOUT_CHARS;
  for (const char* widest : {"-88.8 dB", LevelMeter::LOUDEST_READOUT, LevelMeter::IDLE_READOUT}) {
    readout_w = std::max(readout_w, fm.horizontalAdvance(QString::fromUtf8(widest)));
  }
  _vu_db_label->setFixedSize(readout_w, _vu_canvas->height());
  h->addWidget(_vu_db_label);
  add_row(root, panel, ROW_MARGIN_X, 0, VU_GAP_BELOW);
}

void KORVANEApp::_build_display(QBoxLayout* root) {
  auto* panel = theme::make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, 0, DISPLAY_INSET_Y, 0, DISPLAY_INSET_Y);
  h->addSpacing(DISPLAY_GAP);
  _lbl_bpm = new QLabel(BPM_IDLE, panel);
  _lbl_bpm->setFont(theme::font_big());
  live_label::set_colours(_lbl_bpm, QColor(theme::FG), QColor(theme::PANEL_BG));
  live_label::fit(_lbl_bpm);  // the window relayouts only when the BPM's width changes
  h->addWidget(_lbl_bpm);
  h->addSpacing(DISPLAY_GAP);
  auto* unit =
      make_label(panel, QStringLiteral("BPM"), theme::font_unit(), theme::FG_DIM, theme::PANEL_BG);
  // At the bottom of the row, 16 px above and below it (the row's inset comes on top).
  auto* unit_box = new QVBoxLayout();
  unit_box->setContentsMargins(0, UNIT_INSET_Y, 0, UNIT_INSET_Y);
  unit_box->addStretch(1);
  unit_box->addWidget(unit);
  h->addLayout(unit_box);
  h->addStretch(1);
  h->addSpacing(DISPLAY_GAP);
  _beat_canvas = new BeatWheelCanvas(panel, [this] { _ctl.toggle_beat_widget(); });
  h->addWidget(_beat_canvas);
  h->addSpacing(DISPLAY_GAP);
  add_row(root, panel, ROW_MARGIN_X, 0, DISPLAY_GAP_BELOW);
}

void KORVANEApp::_build_bar_indicator(QBoxLayout* root) {
  auto* panel = theme::make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, ROW_INSET_X, BAR_INSET_Y, ROW_INSET_X, BAR_INSET_Y);
  _beat_num_label = new QLabel(QStringLiteral("1"), panel);
  _beat_num_label->setFont(theme::font_head());
  // Recoloured on every beat: through its palette, not its style sheet.
  live_label::set_colours(_beat_num_label, QColor(theme::FG_DIM), QColor(theme::PANEL_BG));
  _beat_num_label->setFixedSize(
      QFontMetrics(theme::font_head()).horizontalAdvance('0') * BAR_NUMBER_CHARS, BAR_HEIGHT);
  h->addWidget(_beat_num_label);
  h->addSpacing(BAR_NUMBER_GAP);
  _bar_canvas = new BarCanvas(panel, [this](int w, int bar_h) { _ctl.lay_out_bar(w, bar_h); });
  _bar_canvas->setFixedHeight(BAR_HEIGHT);
  h->addWidget(_bar_canvas, 1);
  add_row(root, panel, ROW_MARGIN_X, 0, BAR_GAP_BELOW);
}

void KORVANEApp::_build_bpm_controls(QBoxLayout* root) {
  auto* panel = theme::make_panel(this, theme::PANEL_BG);
  auto* h = row_in(panel, ROW_INSET_X, CONTROLS_INSET_Y, ROW_INSET_X, CONTROLS_INSET_Y);
  _btn_lock = make_button(panel, QStringLiteral("\U0001F513 LOCK"), CONTROL_PAD_X, CONTROL_PAD_Y);
  _style_button(_btn_lock, theme::ACCENT2, theme::FG);
  connect(_btn_lock, &QPushButton::clicked, this, [this] { _ctl.lock(); });
  h->addWidget(_btn_lock);
  h->addSpacing(BUTTON_GAP);
  _btn_tap = make_button(panel, QStringLiteral("TAP"), TAP_PAD_X, CONTROL_PAD_Y);
  _style_button(_btn_tap, theme::ACCENT2, theme::FG);
  connect(_btn_tap, &QPushButton::clicked, this, [this] { _ctl.tap(); });
  h->addWidget(_btn_tap, 1);
  h->addSpacing(BUTTON_GAP);
  _btn_mul2 = make_button(panel, QStringLiteral("\u00d72"), CONTROL_PAD_X, CONTROL_PAD_Y);
  _style_button(_btn_mul2, theme::ACCENT2, theme::FG);
  connect(_btn_mul2, &QPushButton::clicked, this, [this] { _ctl.mul2(); });
  h->addWidget(_btn_mul2);
  h->addSpacing(BUTTON_GAP);
  _btn_div2 = make_button(panel, QStringLiteral("\u00f72"), CONTROL_PAD_X, CONTROL_PAD_Y);
  _style_button(_btn_div2, theme::ACCENT2, theme::FG);
  connect(_btn_div2, &QPushButton::clicked, this, [this] { _ctl.div2(); });
  h->addWidget(_btn_div2);
  add_row(root, panel, ROW_MARGIN_X, 0, CONTROLS_GAP_BELOW);
}

void KORVANEApp::_build_preset_bar(QBoxLayout* root) {
  _preset_bar_frame = theme::make_panel(this, theme::PANEL_BG);
  _preset_btns.clear();
  _fill_preset_bar();  // gives the panel its grid and its insets
  add_row(root, _preset_bar_frame, ROW_MARGIN_X, 0, PRESET_GAP_BELOW);
}

void KORVANEApp::_build_algo_monitor(QBoxLayout* root) {
  _algo_frame = make_titled_frame(this, QStringLiteral(" Engine "));
  auto* v = new QVBoxLayout(_algo_frame);
  v->setContentsMargins(MONITOR_INSET_X, MONITOR_INSET_TOP, MONITOR_INSET_X, MONITOR_INSET_BOTTOM);
  _algo_monitor = new AlgoMonitor(_algo_frame);
  v->addWidget(_algo_monitor);
  add_row(root, _algo_frame->parentWidget(), ROW_MARGIN_X, 0, MONITOR_GAP_BELOW);
}

void KORVANEApp::_build_dots_panel(QBoxLayout* root) {
  _dots_frame = make_titled_frame(this, QStringLiteral(" Targets "));
  // The dots wrap onto more rows instead of widening the window (16 px after each dot).
  auto* h = new FlowLayout(_dots_frame, DOT_GAP_X, DOT_ROW_GAP);
  h->setContentsMargins(DOTS_INSET_X, DOTS_INSET_TOP, DOTS_INSET_X, DOTS_INSET_BOTTOM);
  add_row(root, _dots_frame->parentWidget(), ROW_MARGIN_X, 0, DOTS_GAP_BELOW);
}

}  // namespace korvane
