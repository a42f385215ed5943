/*
 * Edits a working copy of the presets through a view that shows one preset at a time. Restoring
 * fills the copy and the fields; selecting another preset or adding one first flushes the fields
 * back into the copy, while deleting and resetting discard what was typed. The current name is the
 * link between fields and copy: it is either empty or a key of the copy, so whatever renames or
 * removes that key must update the name too. The texts last loaded are remembered to tell typed
 * input from untouched fields.
 */
#include "core/forms/preset_editor.h"

#include <utility>

#include "core/config/config.h"
#include "core/config/number_text.h"

namespace korvane {
namespace {

const char* const NEW_PRESET_NAME = "New Preset";
const char* const COPY_SUFFIX = " (copy)";

// Follows the object's own order, so an index in the list box is also a position in the working
// copy.
std::vector<std::string> names_of(const json::Object& presets) {
  std::vector<std::string> names;
  names.reserve(presets.size());
  for (const auto& [name, params] : presets) names.push_back(name);
  return names;
}

std::optional<std::size_t> position_of(const json::Object& presets, const std::string& name) {
  std::size_t i = 0;
  for (const auto& [key, params] : presets) {
    if (key == name) return i;
    ++i;
  }
  return std::nullopt;
}

// A preset's parameter map; a value that is not an object counts as an empty map.
const json::Object& params_of(const json::Object& presets, const std::string& name) {
  // Static because a reference is returned. Otherwise the result points into `presets` and must
  // not be used after that object changes.
  static const json::Object EMPTY;
  const json::Value* v = presets.find(name);
  return v != nullptr && v->is_object() ? v->as_object() : EMPTY;
}

bool is_factory_name(const std::string& name) {
  return DEFAULT_PRESETS().contains(name);
}

}  // namespace

const json::Object& DEFAULT_PRESET_PARAMS() {
  static const json::Object params = [] {
    json::Object p;
    p.set("min_bpm", json::Number::whole(60));
    p.set("max_bpm", json::Number::whole(200));
    p.set("prior_bpm", json::Number::whole(120));
    p.set("mul2_gate", json::Number::whole(155));
    p.set("div2_gate", json::Number::whole(90));
    return p;
  }();
  return params;
}

void PresetEditor::restore(const json::Object& presets, const std::string& preset) {
  _working_presets = presets;
  // An unknown preset name falls back to the first one, and to an empty name when there are no
  // presets.
  if (_working_presets.contains(preset)) {
    _current_preset_name = preset;
  } else if (!_working_presets.empty()) {
    _current_preset_name = _working_presets.begin()->first;
  } else {
    _current_preset_name.clear();
  }
  _update_preset_listbox(_current_preset_name);
  view_.set_preset_name_text(_current_preset_name);
  if (!_current_preset_name.empty()) {
    _load_preset_fields(_current_preset_name);
  } else {
    view_.set_reset_enabled(true);  // nothing loaded yet
  }
  view_.set_delete_enabled(_working_presets.size() > 1);
}

void PresetEditor::_update_preset_listbox(const std::optional<std::string>& name) {
  std::optional<std::size_t> highlight;
  if (name && !name->empty()) highlight = position_of(_working_presets, *name);
  view_.fill_preset_list(names_of(_working_presets), highlight);
}

void PresetEditor::_load_preset_fields(const std::string& name) {
  const json::Object& params = params_of(_working_presets, name);
  for (std::size_t i = 0; i < PRESET_PARAM_KEYS.size(); ++i) {
    const json::Value* v = params.find(PRESET_PARAM_KEYS[i]);
    std::string text;
    if (v == nullptr) {
      // A missing parameter is shown as zero, whereas one of another kind is shown blank, so the
      // two stay distinguishable.
      text = number_text::param_text(0.0);
    } else if (v->is_number()) {
      text = number_text::param_text(v->as_number().as_double());
    }  // another kind has no number to show; the flush keeps it unless a number is typed
    view_.set_preset_param_text(i, text);
    // Kept exactly as shown, so that _bad_param_entries can tell an untouched field from one the
    // operator typed in.
    loaded_texts_[i] = std::move(text);
  }
  view_.set_reset_enabled(is_factory_name(name));
}

// Writes the fields into the current preset, renaming it if the name field changed. Nothing here
// reports bad input: text that does not parse falls back to the stored value, or to zero if there
// is none.
void PresetEditor::_flush_current_to_working() {
  const std::string old_name = _current_preset_name;
  if (old_name.empty() || !_working_presets.contains(old_name)) return;

  std::string new_name = number_text::strip(view_.preset_name_text());
  if (new_name.empty()) new_name = old_name;
  // Taking another preset's name would leave two members with one key, so the rename is dropped
  // and the field shows the old name again. Numbers typed alongside it are still stored.
  if (new_name != old_name && _working_presets.contains(new_name)) {
    new_name = old_name;
    view_.set_preset_name_text(old_name);
  }

  // This reference leads into the working copy, so `fresh` has to be complete before the rename
  // below replaces that object.
  const json::Object& old_params = params_of(_working_presets, old_name);
  json::Object fresh;
  for (std::size_t i = 0; i < PRESET_PARAM_KEYS.size(); ++i) {
    const char* key = PRESET_PARAM_KEYS[i];
    if (const auto v = number_text::parse_real(view_.preset_param_text(i))) {
      fresh.set(key, json::Number::real(*v));
    } else if (const json::Value* kept = old_params.find(key)) {
      fresh.set(key, *kept);
    } else {
      fresh.set(key, json::Number::real(0.0));
    }
  }

  if (new_name != old_name) {
    // Rebuilt with the key replaced, so the preset keeps its place in the list and the bar.
    std::vector<json::Object::Member> members;
    members.reserve(_working_presets.size());
    for (const auto& [key, params] : _working_presets) {
      members.emplace_back(key == old_name ? new_name : key, params);
    }
    _working_presets = json::Object::from_members(std::move(members));
    _current_preset_name = new_name;
    _update_preset_listbox(new_name);
  }
  // The current name is already the new one here, so this overwrites the old parameters that the
  // rebuild carried over.
  _working_presets.set(_current_preset_name, std::move(fresh));
}

std::vector<std::size_t> PresetEditor::_bad_param_entries() const {
  std::vector<std::size_t> bad;
  if (_current_preset_name.empty() || !_working_presets.contains(_current_preset_name)) return bad;
  for (std::size_t i = 0; i < PRESET_PARAM_KEYS.size(); ++i) {
    const std::string text = view_.preset_param_text(i);
    // Unparsable text counts only if it was typed. A field left blank because its stored value is
    // not a number passes; "abc" typed over a number is reported.
    if (!number_text::parse_real(text) && text != loaded_texts_[i]) bad.push_back(i);
  }
  return bad;
}

// Positions without a display name are skipped, and an empty result means there is nothing to
// refuse.
std::string preset_refusal_text(const std::vector<std::size_t>& bad) {
  std::string names;
  for (std::size_t i : bad) {
    if (i >= PRESET_PARAM_NAMES.size()) continue;
    if (!names.empty()) names += ", ";
    names += PRESET_PARAM_NAMES[i];
  }
  return names.empty() ? names : "Preset " + names + ": not a number";
}

void PresetEditor::_on_preset_lb_select(std::optional<std::size_t> selected) {
  if (!selected) return;
  // Taken before the flush, because `selected` refers to the list as displayed, which a rename
  // would change.
  const std::vector<std::string> names = names_of(_working_presets);
  if (*selected >= names.size()) return;
  const std::string chosen = names[*selected];
  // Choosing the current preset again must not reload the fields, or unsaved typing would be lost.
  if (chosen == _current_preset_name) return;

  _flush_current_to_working();
  // A rename of the preset left keeps its position, so `selected` still designates `chosen`.
  // Only then was the list refilled (with the renamed line highlighted); otherwise the
  // operator's own selection already marks the chosen line.
  const bool refilled = names_of(_working_presets) != names;
  _current_preset_name = chosen;
  view_.set_preset_name_text(chosen);
  _load_preset_fields(chosen);
  if (refilled) _update_preset_listbox(chosen);
  view_.set_delete_enabled(names.size() > 1);
}

void PresetEditor::_add_preset() {
  // Flushed first so that the copy starts from the values on screen and from the preset's new
  // name.
  _flush_current_to_working();
  const std::string source = _current_preset_name;
  const std::string base = source.empty() ? std::string(NEW_PRESET_NAME) : source + COPY_SUFFIX;
  std::string name = base;
  // Copying "A" gives "A (copy)", then "A (copy) 2" and "A (copy) 3" while the earlier names are
  // taken.
  for (int counter = 2; _working_presets.contains(name); ++counter) {
    name = base + " " + std::to_string(counter);
  }
  const json::Object& source_params = params_of(_working_presets, source);
  // Copied by value before the insertion below, since the source reference points into the object
  // about to change. A source without parameters yields the defaults.
  json::Object params = source_params.empty() ? DEFAULT_PRESET_PARAMS() : source_params;

  _working_presets.set(name, std::move(params));
  _current_preset_name = name;
  _update_preset_listbox(name);
  view_.set_preset_name_text(name);
  _load_preset_fields(name);
  view_.set_delete_enabled(true);
}

void PresetEditor::_delete_preset() {
  // The last preset cannot be deleted, which also guarantees that names.back() below has an
  // element.
  if (_working_presets.size() <= 1) return;
  const std::optional<std::size_t> pos = position_of(_working_presets, _current_preset_name);
  if (!pos) return;
  _working_presets.erase(_current_preset_name);
  const std::vector<std::string> names = names_of(_working_presets);
  // The neighbour that moves into the gap becomes current: deleting B from A, B, C selects C, and
  // deleting C selects B.
  _current_preset_name = *pos < names.size() ? names[*pos] : names.back();
  _update_preset_listbox(_current_preset_name);
  view_.set_preset_name_text(_current_preset_name);
  _load_preset_fields(_current_preset_name);
  view_.set_delete_enabled(_working_presets.size() > 1);
}

void PresetEditor::_reset_preset() {
  // Looked up by the stored name, not by the text in the name field, so an unflushed rename does
  // not matter.
  const json::Value* factory = DEFAULT_PRESETS().find(_current_preset_name);
  if (_current_preset_name.empty() || factory == nullptr) return;
  _working_presets.set(_current_preset_name, *factory);
  // Without this reload the next flush would write the old field texts back over the factory
  // values.
  _load_preset_fields(_current_preset_name);
}

}  // namespace korvane
