// PresetEditor: the logic of the settings window's preset section. The operator picks a preset
// from a list, renames it, edits its five parameters, adds a copy, deletes one or puts a factory
// preset back to its factory values, all on a working copy that the settings window's Save takes
// and Cancel drops. The entries hold pending edits; they reach the working copy only through
// _flush_current_to_working (on a switch, an add, and Save).
//
// No Qt: the window implements PresetEditorView and forwards the operator's actions; tests pass
// a view of their own. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"

namespace korvane {

// The five parameter keys in entry order.
inline constexpr std::array<const char*, 5> PRESET_PARAM_KEYS = {"min_bpm", "max_bpm",
                                                                 "prior_bpm", "mul2_gate",
                                                                 "div2_gate"};

// The entries' names as the window labels them and its messages name them, in the same order.
inline constexpr std::array<const char*, 5> PRESET_PARAM_NAMES = {"min BPM", "max BPM", "prior",
                                                                  "\u00d72 >", "\u00f72 <"};

// The window's message for refused parameter entries (positions in PRESET_PARAM_KEYS order):
// "Preset min BPM, prior: not a number"; empty for none.
std::string preset_refusal_text(const std::vector<std::size_t>& bad);

// The parameters of a preset that has nothing to copy: 60, 200, 120, 155, 90 (whole numbers).
const json::Object& DEFAULT_PRESET_PARAMS();

class PresetEditorView {
 public:
  virtual ~PresetEditorView() = default;
  virtual std::string preset_name_text() const = 0;
  virtual void set_preset_name_text(const std::string& text) = 0;
  // Parameter entry i, in PRESET_PARAM_KEYS order.
  virtual std::string preset_param_text(std::size_t i) const = 0;
  virtual void set_preset_param_text(std::size_t i, const std::string& text) = 0;
  // Replaces every line; `highlight` is the line to select and scroll into view, none for no
  // selection. Must not report a selection change back (only the operator's changes count).
  virtual void fill_preset_list(const std::vector<std::string>& names,
                                std::optional<std::size_t> highlight) = 0;
  virtual void set_delete_enabled(bool enabled) = 0;
  virtual void set_reset_enabled(bool enabled) = 0;
};

class PresetEditor {
 public:
  explicit PresetEditor(PresetEditorView& view) : view_(view) {}

  // Fills the editor from the settings record: the working copy becomes a deep copy of
  // `presets`; the current preset is `preset` when it is a key, else the first key, else none;
  // the list, the name entry, the fields and the delete button follow.
  void restore(const json::Object& presets, const std::string& preset);

  void _update_preset_listbox(const std::optional<std::string>& name);
  void _load_preset_fields(const std::string& name);
  void _flush_current_to_working();
  // The parameter entries whose texts are not numbers, in entry order, which Save refuses
  // rather than let the flush drop them; none while no preset is current. An entry still
  // showing what was loaded is not one of them: a value of another kind from the file shows
  // empty, and the flush keeps it.
  std::vector<std::size_t> _bad_param_entries() const;

  // The operator's actions. `selected` is the selected line, none when nothing is selected.
  void _on_preset_lb_select(std::optional<std::size_t> selected);
  void _add_preset();
  void _delete_preset();
  void _reset_preset();

  json::Object _working_presets;
  std::string _current_preset_name;  // empty: no preset

 private:
  PresetEditorView& view_;
  std::array<std::string, PRESET_PARAM_KEYS.size()> loaded_texts_;  // as _load_preset_fields set
};

}  // namespace korvane
