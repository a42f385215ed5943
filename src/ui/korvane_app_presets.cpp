// The preset bar of the main window: one button per preset of the settings, in their order, four
// to a row; pressing one makes that preset active at once, in the record, in the settings file
// and in a running engine.
#include <QGridLayout>
#include <exception>

#include "ui/korvane_app.h"
#include "ui/preset_button.h"

namespace korvane {
namespace {

constexpr int PRESET_COLUMNS = 4;
constexpr int PRESET_GAP_PX = 4;  // right of and below every button
constexpr int PRESET_INSET_X = 12;
constexpr int PRESET_INSET_Y = 4;
constexpr int PRESET_STATUS_MS = 2000;

// The preset parameter set and the settings fields it is copied into.
struct PresetField {
  const char* key;
  Number Config::*field;
};
constexpr PresetField PRESET_FIELDS[] = {{"min_bpm", &Config::min_bpm},
                                         {"max_bpm", &Config::max_bpm},
                                         {"prior_bpm", &Config::prior_bpm},
                                         {"mul2_gate", &Config::mul2_gate},
                                         {"div2_gate", &Config::div2_gate}};

}  // namespace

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
  grid->setSpacing(PRESET_GAP_PX);

  int k = 0;
  for (const auto& [name, params] : _cfg.presets) {
    auto* button = new PresetButton(QString::fromStdString(name), _preset_bar_frame);
    connect(button, &QPushButton::clicked, this, [this, name = name] { _apply_preset_live(name); });
    grid->addWidget(button, k / PRESET_COLUMNS, k % PRESET_COLUMNS);
    _preset_btns.emplace_back(name, button);
    ++k;
  }
  for (int c = 0; c < PRESET_COLUMNS; ++c) grid->setColumnStretch(c, 1);
  // The gap after the last column and below the last row comes on top of the panel's inset;
  // an empty bar shows the inset alone.
  const int gap = _preset_btns.empty() ? 0 : PRESET_GAP_PX;
  grid->setContentsMargins(PRESET_INSET_X, PRESET_INSET_Y, PRESET_INSET_X + gap,
                           PRESET_INSET_Y + gap);
  _update_preset_buttons();
}

void KORVANEApp::_apply_preset_live(const std::string& name) {
  const json::Value* entry = _cfg.presets.find(name);
  if (!entry) return;
  _cfg.preset = name;
  // Numbers are copied as they are stored (a whole 130 stays whole in the file). A hand-edited
  // preset whose value is missing or not a number leaves that field as it was, as the settings
  // window's Save does.
  if (entry->is_object()) {
    const json::Object& params = entry->as_object();
    for (const PresetField& f : PRESET_FIELDS) {
      if (std::optional<Number> n = params.get_number(f.key)) _cfg.*f.field = *n;
    }
  }

  // An unwritable settings file must not hold up the show: the switch applies in memory, to
  // the engine and to the buttons, the operator is told, and the next save tries again.
  QString save_failure;
  try {
    save_config(_cfg, _env.paths);
  } catch (const std::exception& e) {
    save_failure = QStringLiteral("Cannot save settings: ") + QString::fromUtf8(e.what());
  }
  // Retuned without restarting capture; values that make no tempo range (the engine keeps its
  // last estimate then) are the engine's to handle.
  if (_engine) {
    _engine->apply_preset(_cfg.min_bpm.as_double(), _cfg.max_bpm.as_double(),
                          _cfg.prior_bpm.as_double(), _cfg.mul2_gate.as_double(),
                          _cfg.div2_gate.as_double());
  }
  _update_preset_buttons();
  if (save_failure.isEmpty()) {
    _set_status_transient(QStringLiteral("Preset: ") + QString::fromStdString(name),
                          PRESET_STATUS_MS);
  } else {
    _set_status_transient(save_failure, STATUS_TRANSIENT_MS);
  }
}

void KORVANEApp::_update_preset_buttons() {
  for (const auto& [name, button] : _preset_btns) {
    static_cast<PresetButton*>(button)->set_active(name == _cfg.preset);
  }
}

}  // namespace korvane
