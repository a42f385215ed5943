// The preset bar of the main window: one button per preset of the settings, in their order, four
// to a row; pressing one has the controller make that preset active at once.
#include <QGridLayout>

#include "ui/korvane_app.h"
#include "ui/main_window_layout.h"
#include "ui/preset_button.h"

namespace korvane {

using namespace layout;

void KORVANEApp::_fill_preset_bar() {
  // Deferred: this may run inside a click of one of these buttons (a handler of its signal, or a
  // nested event loop started from one), whose code still uses the button after we return.
  for (auto& [name, button] : _preset_btns) {
    button->hide();
    button->deleteLater();
  }
  _preset_btns.clear();
  // A fresh grid: one from an earlier fill would keep its rows and their spacing.
  delete _preset_bar_frame->layout();
  auto* grid = new QGridLayout(_preset_bar_frame);
  grid->setSpacing(PRESET_GAP);

  int k = 0;
  for (const auto& [name, params] : config().presets) {
    auto* button = new PresetButton(QString::fromStdString(name), _preset_bar_frame);
    connect(button, &QPushButton::clicked, this, [this, name = name] { _ctl.apply_preset(name); });
    grid->addWidget(button, k / PRESET_COLUMNS, k % PRESET_COLUMNS);
    _preset_btns.emplace_back(name, button);
    ++k;
  }
  for (int c = 0; c < PRESET_COLUMNS; ++c) grid->setColumnStretch(c, 1);
  // The gap after the last column and below the last row comes on top of the panel's inset;
  // an empty bar shows the inset alone.
  const int gap = _preset_btns.empty() ? 0 : PRESET_GAP;
  grid->setContentsMargins(PRESET_INSET_X, PRESET_INSET_Y, PRESET_INSET_X + gap,
                           PRESET_INSET_Y + gap);
  _update_preset_buttons();
}

void KORVANEApp::_update_preset_buttons() {
  for (const auto& [name, button] : _preset_btns) {
    static_cast<PresetButton*>(button)->set_active(name == config().preset);
  }
}

}  // namespace korvane
