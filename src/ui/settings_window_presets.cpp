// The settings window's " Engine Presets " section: the widgets of the preset editor (whose
// logic is PresetEditor's), and the building blocks the window's sections share.
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <algorithm>

#include "ui/form_style.h"
#include "ui/settings_window.h"
#include "ui/settings_window_parts.h"
#include "ui/theme.h"

namespace korvane {

namespace settings_parts {

// The 8 px top margin makes the strip the title is drawn in: the title is placed from the margin's
// edge, and its own background hides the border line behind it. The box comes back without a
// layout, so the caller installs one.
QGroupBox* make_section(QWidget* parent, const QString& title) {
  auto* g = new QGroupBox(title, parent);
  g->setFont(theme::font_label());
  g->setStyleSheet(QStringLiteral("QGroupBox { background: %1; border: 1px solid %2; margin-top: "
                                  "8px; } QGroupBox::title { color: %3; background: %1; "
                                  "subcontrol-origin: margin; left: 8px; padding: 0px; }")
                       .arg(theme::DARK_BG, theme::ACCENT2, theme::FG_DIM));
  return g;
}

// `stretch` goes to the wrapping row, since that row, not the section, is the item `root` shares
// its spare height among. With 0 a section gets spare height only if no other item has a stretch.
void add_section(QBoxLayout* root, QGroupBox* section, int top, int bottom, int stretch) {
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(12, top, 12, bottom);
  wrap->addWidget(section);
  root->addLayout(wrap, stretch);
}

// Zero spacing leaves each gap to the code that places a widget, through cell() margins or
// addSpacing(), so nothing is added on top of those numbers.
void set_section_insets(QLayout* layout) {
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(0);
}

QLabel* make_label(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  form_style::style_label(l, theme::DARK_BG);
  return l;
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* bg, const char* fg,
                         const QFont& font, int pad_x, int pad_y) {
  auto* b = new QPushButton(text, parent);
  form_style::style_flat_button(b, bg, fg, font, pad_x, pad_y);
  // A dialog's buttons would otherwise take Enter in an entry as a press.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

// The layout has no parent yet, so the caller must add it to another layout, which then owns it.
// The stretch at the end takes the spare width, so `w` is not widened when its grid column is.
QHBoxLayout* cell(QWidget* w, int left, int top, int right, int bottom) {
  auto* h = new QHBoxLayout();
  h->setContentsMargins(left, top, right, bottom);
  h->setSpacing(0);
  h->addWidget(w, 0, Qt::AlignLeft | Qt::AlignVCenter);
  h->addStretch(1);
  return h;
}

}  // namespace settings_parts

namespace {

constexpr int PRESET_LIST_CHARS = 16;
constexpr int PRESET_LIST_LINES = 7;
constexpr int PRESET_NAME_CHARS = 22;
constexpr int PRESET_PARAM_CHARS = 4;
constexpr int PRESET_ITEM_PAD_PX = 2;
constexpr int PRESET_SCROLL_PX = 12;
constexpr int PRESET_LIST_BORDER_PX = 1;
// The parameter entries' initial texts, in PRESET_PARAM_KEYS order.
constexpr const char* PARAM_INITIAL[] = {"60", "200", "120", "155", "90"};

}  // namespace

using settings_parts::cell;
using settings_parts::make_button;
using settings_parts::make_label;

// Creates the widgets that the accessors below use without a null check, so it must run before any
// of them. The list stands at the left, and a grid with the name, parameter and button rows fills
// the rest.
void SettingsWindow::_build_preset_section(QVBoxLayout* root) {
  QGroupBox* g = settings_parts::make_section(this, QStringLiteral(" Engine Presets "));
  auto* h = new QHBoxLayout(g);
  settings_parts::set_section_insets(h);

  _preset_lb = new QListWidget(g);
  _preset_lb->setFont(theme::font_label());
  _preset_lb->setSelectionMode(QAbstractItemView::SingleSelection);
  _preset_lb->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  _preset_lb->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _preset_lb->setFrameShape(QFrame::NoFrame);
  // The four colours are filled in one call. Each later arg() then replaces the lowest marker
  // still left, so the border, padding and scroll bar widths must stay in the order %5, %6, %7.
  _preset_lb->setStyleSheet(
      QStringLiteral(
          "QListWidget { background: %1; color: %2; border: %5px solid %3; outline: 0; }"
          "QListWidget::item { padding: 0px %6px; border: none; }"
          "QListWidget::item:selected { background: %3; color: %2; }"
          "QScrollBar:vertical { background: %4; width: %7px; margin: 0px; }"
          "QScrollBar::handle:vertical { background: %3; min-height: 16px; }"
          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: %4; }")
          .arg(theme::FIELD_BG, theme::FG, theme::ACCENT2, theme::DARK_BG)
          .arg(PRESET_LIST_BORDER_PX)
          .arg(PRESET_ITEM_PAD_PX)
          .arg(PRESET_SCROLL_PX));
  // Seven lines of the list's own item height, sixteen characters beside the scroll bar.
  _preset_lb->ensurePolished();
  // An empty list has no row to measure, so a throwaway item supplies the height. It is gone again
  // before the selection signal is connected.
  _preset_lb->addItem(QStringLiteral("X"));
  const int line_h = _preset_lb->sizeHintForRow(0);
  _preset_lb->clear();
  // The characters are the text's; a line also has the view's text margins and its padding.
  const int text_margins =
      2 * (_preset_lb->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, _preset_lb) + 1 +
           PRESET_ITEM_PAD_PX);
  // With a focus margin of 2 the text margins are 2 * (2 + 1 + 2) = 10, so the width is the
  // characters plus 10 + 12 + 2. Lines of 18 px give a height of 18 * 7 + 2 = 128.
  _preset_lb->setFixedSize(form_style::chars_width(_preset_lb->font(), PRESET_LIST_CHARS) +
                               text_margins + PRESET_SCROLL_PX + 2 * PRESET_LIST_BORDER_PX,
                           line_h * PRESET_LIST_LINES + 2 * PRESET_LIST_BORDER_PX);
  connect(_preset_lb, &QListWidget::itemSelectionChanged, this,
          &SettingsWindow::_on_preset_selection_changed);
  h->addWidget(_preset_lb, 0, Qt::AlignTop);
  h->addSpacing(16);

  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->addWidget(make_label(g, QStringLiteral("Name:")), 0, 0, Qt::AlignLeft);
  _preset_name_e = new QLineEdit(g);
  form_style::style_entry(_preset_name_e, PRESET_NAME_CHARS);
  // The name takes columns 1 to 4 and the reset button 5 to 9, so the top row covers the same ten
  // columns as the five label and entry pairs below.
  grid->addLayout(cell(_preset_name_e, 8, 0, 12, 0), 0, 1, 1, 4);
  _reset_btn = make_button(g, QStringLiteral("\u27f3 Reset defaults"), theme::ACCENT2, theme::FG,
                           theme::font_label(), 8, 1);
  connect(_reset_btn, &QPushButton::clicked, this, [this] { _presets._reset_preset(); });
  grid->addLayout(cell(_reset_btn, 0, 0, 4, 0), 0, 5, 1, 5);

  // Parameter k has its label in column 2k and its entry in 2k + 1, so k = 4 uses columns 8 and 9.
  // PARAM_INITIAL needs a text for each key, as it is indexed by the same k.
  for (std::size_t k = 0; k < PRESET_PARAM_KEYS.size(); ++k) {
    const int col = static_cast<int>(2 * k);
    grid->addLayout(cell(make_label(g, QString::fromUtf8(PRESET_PARAM_NAMES[k]) + QLatin1Char(':')),
                         k == 0 ? 0 : 10, 6, 2, 0),
                    1, col);
    _preset_param_e[k] = new QLineEdit(QString::fromUtf8(PARAM_INITIAL[k]), g);
    form_style::style_entry(_preset_param_e[k], PRESET_PARAM_CHARS);
    grid->addLayout(cell(_preset_param_e[k], 0, 6, 2, 0), 1, col + 1);
  }

  _add_preset_btn = make_button(g, QStringLiteral("+ New preset"), theme::ACCENT2, theme::FG,
                                theme::font_label(), 8, 1);
  connect(_add_preset_btn, &QPushButton::clicked, this, [this] { _presets._add_preset(); });
  grid->addLayout(cell(_add_preset_btn, 0, 8, 0, 0), 2, 0, 1, 2);
  _delete_btn = make_button(g, QStringLiteral("\u2715 Delete"), theme::ACCENT2, theme::FG,
                            theme::font_label(), 8, 1);
  connect(_delete_btn, &QPushButton::clicked, this, [this] { _presets._delete_preset(); });
  grid->addLayout(cell(_delete_btn, 8, 8, 0, 0), 2, 2, 1, 2);
  // Column 10 and row 3 hold no widget. They absorb the spare space, which keeps the form together
  // at the top left.
  grid->setColumnStretch(10, 1);
  grid->setRowStretch(3, 1);
  h->addLayout(grid, 1);

  settings_parts::add_section(root, g, 0, 4);
}

void SettingsWindow::_on_preset_selection_changed() {
  // Only the operator's changes arrive here: the editor's own refills block the list's signals.
  const QList<QListWidgetItem*> selected = _preset_lb->selectedItems();
  // Stays empty when nothing is selected, which the editor can thus tell from row 0.
  std::optional<std::size_t> row;
  if (!selected.isEmpty()) row = static_cast<std::size_t>(_preset_lb->row(selected.first()));
  _presets._on_preset_lb_select(row);
}

// The text is passed on as typed, neither trimmed nor checked.
std::string SettingsWindow::preset_name_text() const {
  return _preset_name_e->text().toStdString();
}

void SettingsWindow::set_preset_name_text(const std::string& text) {
  _preset_name_e->setText(QString::fromStdString(text));
}

// `i` is the parameter's position in PRESET_PARAM_KEYS. An index out of range throws from at()
// instead of reading past the entries.
std::string SettingsWindow::preset_param_text(std::size_t i) const {
  return _preset_param_e.at(i)->text().toStdString();
}

void SettingsWindow::set_preset_param_text(std::size_t i, const std::string& text) {
  // A preset loaded into the entries brings texts of its own: an earlier refusal is gone.
  form_style::mark_entry_bad(_preset_param_e.at(i), false);
  _preset_param_e.at(i)->setText(QString::fromStdString(text));
}

// `bad` is the complete set of refused entries: {1, 3} marks those two and clears the others, and
// an empty vector clears them all.
void SettingsWindow::_mark_bad_preset_entries(const std::vector<std::size_t>& bad) {
  for (std::size_t i = 0; i < _preset_param_e.size(); ++i) {
    form_style::mark_entry_bad(_preset_param_e[i], std::ranges::find(bad, i) != bad.end());
  }
}

// Rows follow the order of `names`, so a row number reported by the selection handler is an index
// into the last list given here. The blocker lasts until the function returns and so covers the
// highlight too.
void SettingsWindow::fill_preset_list(const std::vector<std::string>& names,
                                      std::optional<std::size_t> highlight) {
  const QSignalBlocker blocker(_preset_lb);
  _preset_lb->clear();
  for (const std::string& n : names) _preset_lb->addItem(QString::fromStdString(n));
  if (highlight && *highlight < names.size()) {
    // The check above guarantees that this row exists, so item() cannot return null. A highlight
    // of 3 with three names goes to the other branch and selects nothing.
    const int row = static_cast<int>(*highlight);
    _preset_lb->setCurrentRow(row);
    _preset_lb->scrollToItem(_preset_lb->item(row));
  } else {
    _preset_lb->clearSelection();
  }
}

// A disabled button emits no click, so the editor's delete cannot be started from it until it is
// enabled again.
void SettingsWindow::set_delete_enabled(bool enabled) {
  _delete_btn->setEnabled(enabled);
}

void SettingsWindow::set_reset_enabled(bool enabled) {
  _reset_btn->setEnabled(enabled);
}

}  // namespace korvane
