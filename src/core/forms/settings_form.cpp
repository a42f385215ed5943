/*
 * Moves settings between a Config and the texts a window shows, and builds the list of audio
 * inputs to choose from. settings_texts gives the texts, and settings_refusal judges one field for
 * both the check and its message. assign_settings_texts then parses the same texts again without
 * testing their range, so it must follow a check that found nothing. The REAL_FIELDS table drives
 * both steps for the four floating-point fields, which keeps them in agreement. The device
 * functions only read the Config; the assign and restore functions are the ones that change it.
 */
#include "core/forms/settings_form.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "core/config/number_text.h"
#include "core/forms/preset_editor.h"

namespace korvane {
namespace {

// An empty override text stands for its default; a text of blanks only is an error like any
// other text that is not a number.
std::optional<double> parse_override(const std::string& text, const char* empty_value) {
  return number_text::parse_real(text.empty() ? std::string_view(empty_value) : text);
}

constexpr double MAX_CONFIDENCE_PERCENT = 100.0;
const char* const NOT_A_NUMBER = "not a number";
const char* const NEGATIVE = "must be 0 or more";
const char* const NOT_A_PERCENTAGE = "must be from 0 to 100";

// The four floating-point fields, in Save's order; the confidence is typed in percent.
struct RealField {
  SettingsField field;
  std::string SettingsTexts::*text;
  const char* empty_value;
  Number Config::*value;
  // Save divides the typed number by this before storing it: 12 in the confidence entry becomes
  // 0.12, while seconds are divided by 1.0 and stay as typed.
  double per_unit;
  double max_typed;  // the largest value Save takes; none is below 0
};
// Infinity lets the upper bound test pass for whatever number is typed, and settings_refusal also
// compares with it to choose the message for a field without a maximum.
constexpr double NO_MAX = std::numeric_limits<double>::infinity();
constexpr RealField REAL_FIELDS[] = {
    {SettingsField::kMultSecs, &SettingsTexts::mult_secs, "0", &Config::multiplier_override_secs,
     1.0, NO_MAX},
    {SettingsField::kTapSecs, &SettingsTexts::tap_secs, "4", &Config::tap_override_secs, 1.0,
     NO_MAX},
    {SettingsField::kLockSecs, &SettingsTexts::lock_secs, "0", &Config::lock_override_secs, 1.0,
     NO_MAX},
    {SettingsField::kConfLock, &SettingsTexts::conf_lock, "0", &Config::auto_lock_confidence, 100.0,
     MAX_CONFIDENCE_PERCENT},
};

// Returns null for kBuffer and kSmoothing, which have no row because they are parsed as whole
// numbers.
const RealField* real_field(SettingsField f) {
  for (const RealField& r : REAL_FIELDS) {
    if (r.field == f) return &r;
  }
  return nullptr;
}

}  // namespace

std::string DeviceEntry::text() const {
  // Tested first, so a missing loopback endpoint shows "(missing)" and no "[L]". A saved input
  // without a name is shown by its index: index 3 gives "(missing) [3]".
  if (missing) return "(missing) " + (name.empty() ? "[" + std::to_string(index) + "]" : name);
  if (loopback) return "[L] \u27F2 " + name;
  return "[" + std::to_string(index) + "] " + name;
}

std::vector<DeviceEntry> list_device_entries(
    const std::function<std::vector<AudioDeviceInfo>()>& list_devices,
    const std::shared_ptr<LoopbackCapture>& loopback) {
  std::vector<DeviceEntry> entries;
  // Either list may fail on its own (no audio server, no loopback facility): the window then
  // offers what the other one gave.
  try {
    if (list_devices) {
      const std::vector<AudioDeviceInfo> devices = list_devices();
      // The stored index is the position in the full list, counting devices without inputs: if
      // device 0 only plays and device 1 records, the sole entry gets index 1. Counting just the
      // entries kept would point at another device.
      for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].max_input_channels > 0) {
          entries.push_back({devices[i].name, static_cast<int>(i), false});
        }
      }
    }
  } catch (...) {
  }
  try {
    if (loopback) {
      for (const LoopbackEndpoint& endpoint : loopback->list_endpoints()) {
        if (endpoint.is_loopback) entries.push_back({endpoint.name, -1, true});
      }
    }
  } catch (...) {
  }
  return entries;
}

std::optional<std::size_t> find_saved_device(const std::vector<DeviceEntry>& entries,
                                             const Config& cfg) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DeviceEntry& e = entries[i];
    // The flag is compared along with the name, as a device and a loopback endpoint may carry the
    // same name. With duplicate names the first entry wins.
    if (e.loopback == cfg.audio_loopback && e.name == cfg.audio_device_name) return i;
  }
  // A saved name that is not listed means that device is gone: the one that took its index (the
  // list shifts when a device is unplugged) is another input, which a Save would store silently.
  if (!cfg.audio_device_name.empty() || cfg.audio_loopback || !cfg.audio_device_index) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DeviceEntry& e = entries[i];
    // Reached only with a saved index, no saved name and no loopback flag. The comparison is made
    // on doubles, so a stored index of 2.5 matches no entry instead of being cut to 2.
    if (!e.loopback && cfg.audio_device_index->as_double() == static_cast<double>(e.index)) {
      return i;
    }
  }
  return std::nullopt;
}

DeviceBox device_box(std::vector<DeviceEntry> listed, const Config& cfg) {
  DeviceBox box;
  box.entries = std::move(listed);
  if (const std::optional<std::size_t> i = find_saved_device(box.entries, cfg)) {
    box.selected = static_cast<int>(*i);
    return box;
  }
  // A fresh record names no input (the system's default one is used): nothing to keep.
  const bool names_input =
      !cfg.audio_device_name.empty() || cfg.audio_loopback || cfg.audio_device_index.has_value();
  if (!names_input) {
    box.selected = box.entries.empty() ? -1 : 0;
    return box;
  }
  // Shown rather than replaced by the first listed device, which a Save would store silently.
  DeviceEntry gone{cfg.audio_device_name, -1, cfg.audio_loopback, true};
  if (!cfg.audio_loopback && cfg.audio_device_index) {
    // Carried over so that text() can still identify a saved device that has no name.
    gone.index = static_cast<int>(cfg.audio_device_index->as_double());
  }
  // Inserting in front moves the listed entries one row down, but their index fields stay as they
  // were: the row in the box and the device index are separate numbers.
  box.entries.insert(box.entries.begin(), std::move(gone));
  box.selected = 0;
  return box;
}

DeviceBox relisted_device_box(std::vector<DeviceEntry> listed, const Config& cfg,
                              const std::optional<DeviceEntry>& picked) {
  if (picked && !picked->missing) {
    // By name: the position of a device may have changed when the list was read again.
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].loopback == picked->loopback && listed[i].name == picked->name) {
        return {std::move(listed), static_cast<int>(i)};
      }
    }
  }
  return device_box(std::move(listed), cfg);
}

SettingsTexts settings_texts(const Config& cfg) {
  SettingsTexts t;
  t.buffer = number_text::whole_text(cfg.buffer_size);
  t.smoothing = number_text::whole_text(cfg.smoothing);
  t.autostart = cfg.autostart;
  t.mult_secs = number_text::real_text(cfg.multiplier_override_secs.as_double());
  t.tap_secs = number_text::real_text(cfg.tap_override_secs.as_double());
  t.lock_secs = number_text::real_text(cfg.lock_override_secs.as_double());
  t.conf_lock = number_text::rounded_text(cfg.auto_lock_confidence.as_double() * 100.0);
  // An unset link_enabled shows as an unticked box, and assign_settings_texts leaves it unset if
  // the box is still unticked.
  t.link_enabled = cfg.link_enabled.value_or(false);
  t.precise_clock = precise_beat_clock(cfg);
  return t;
}

std::string settings_field_name(SettingsField f) {
  switch (f) {
    case SettingsField::kBuffer:
      return "Buffer";
    case SettingsField::kSmoothing:
      return "Smoothing";
    case SettingsField::kMultSecs:
      return "Multiplier override secs";
    case SettingsField::kTapSecs:
      return "TAP override secs";
    case SettingsField::kLockSecs:
      return "LOCK override secs";
    case SettingsField::kConfLock:
      return "Auto-lock confidence %";
  }
  return {};
}

std::string settings_refusal(const SettingsTexts& t, SettingsField f) {
  if (f == SettingsField::kBuffer || f == SettingsField::kSmoothing) {
    const std::string& text = f == SettingsField::kBuffer ? t.buffer : t.smoothing;
    return number_text::parse_whole(text) ? "" : NOT_A_NUMBER;
  }
  const RealField* r = real_field(f);
  if (r == nullptr) return {};
  const std::optional<double> v = parse_override(t.*r->text, r->empty_value);
  if (!v) return NOT_A_NUMBER;
  // Both ends are allowed: a confidence of 0 or 100 passes, 100.5 does not. An empty text has
  // already become its default here and is judged as that number.
  if (*v >= 0.0 && *v <= r->max_typed) return {};
  return r->max_typed == NO_MAX ? NEGATIVE : NOT_A_PERCENTAGE;
}

std::vector<SettingsField> check_settings_texts(const SettingsTexts& t) {
  std::vector<SettingsField> bad;
  for (SettingsField f :
       {SettingsField::kBuffer, SettingsField::kSmoothing, SettingsField::kMultSecs,
        SettingsField::kTapSecs, SettingsField::kLockSecs, SettingsField::kConfLock}) {
    if (!settings_refusal(t, f).empty()) bad.push_back(f);
  }
  return bad;
}

std::string settings_refusal_text(const SettingsTexts& t, const std::vector<SettingsField>& bad) {
  std::vector<std::pair<std::string, std::string>> groups;  // reason, the names it covers
  for (SettingsField f : bad) {
    const std::string reason = settings_refusal(t, f);
    // The reason is worked out again from t, so t has to hold the same texts that were checked.
    if (reason.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == reason; });
    if (it == groups.end()) {
      groups.emplace_back(reason, settings_field_name(f));
    } else {
      it->second += ", " + settings_field_name(f);
    }
  }
  std::string text;
  for (const auto& [reason, names] : groups) {
    if (!text.empty()) text += "; ";
    text += names + ": " + reason;
  }
  return text;
}

void assign_settings_texts(const SettingsTexts& t, const DeviceEntry* device, Config& cfg) {
  if (device != nullptr) {
    cfg.audio_device_name = device->name;
    cfg.audio_device_index = Number::whole(device->index);
    cfg.audio_loopback = device->loopback;
  }
  if (auto n = number_text::parse_whole(t.buffer)) cfg.buffer_size = *n;
  if (auto n = number_text::parse_whole(t.smoothing)) cfg.smoothing = *n;
  cfg.autostart = t.autostart;
  // Written once it was in the file or is switched on; an untouched default stays out of it.
  if (cfg.link_enabled || t.link_enabled) cfg.link_enabled = t.link_enabled;
  // Likewise; an unchanged box leaves a text of the file's own as it stands.
  if (t.precise_clock != precise_beat_clock(cfg)) {
    cfg.beat_clock = t.precise_clock ? BEAT_CLOCK_PRECISE : BEAT_CLOCK_STANDARD;
  }
  for (const RealField& f : REAL_FIELDS) {
    if (auto v = parse_override(t.*f.text, f.empty_value)) {
      // Stored as a floating-point number even when typed whole: "4" becomes 4.0. An empty text
      // stores the field's default, so clearing the TAP entry writes 4.0.
      cfg.*f.value = Number::real(*v / f.per_unit);
    }
  }
}

void assign_presets(const json::Object& working, const std::string& current, Config& cfg) {
  cfg.presets = working;
  std::string active = current;
  // With no presets at all, active stays equal to current even though it is no key; the lookup
  // below then finds nothing and the five top-level fields keep their values.
  if (!cfg.presets.contains(active) && !cfg.presets.empty()) active = cfg.presets.begin()->first;
  cfg.preset = active;

  const json::Value* params = cfg.presets.find(active);
  if (params == nullptr || !params->is_object()) return;
  // The order must match PRESET_PARAM_KEYS, as the loop pairs the two by position. The assertion
  // compares only the number of elements, so two swapped pointers would still compile and put one
  // parameter's value in another's field.
  Number* const fields[] = {&cfg.min_bpm, &cfg.max_bpm, &cfg.prior_bpm, &cfg.mul2_gate,
                            &cfg.div2_gate};
  static_assert(std::size(fields) == PRESET_PARAM_KEYS.size());
  for (std::size_t i = 0; i < PRESET_PARAM_KEYS.size(); ++i) {
    const json::Value* v = params->as_object().find(PRESET_PARAM_KEYS[i]);
    // A parameter that is absent or holds no number leaves its top-level field at the value it
    // had, which may come from the preset active before.
    if (v != nullptr && v->is_number()) *fields[i] = Number::real(v->as_number().as_double());
  }
}

// Copies field by field, so whatever is not named here keeps its live value. A Config field that
// the window starts to change has to be added, or Cancel would leave the edit in place.
void restore_cancelled_fields(const Config& original, Config& live) {
  live.audio_device_index = original.audio_device_index;
  live.audio_device_name = original.audio_device_name;
  live.audio_loopback = original.audio_loopback;
  live.midi_clock_port = original.midi_clock_port;
  live.autostart = original.autostart;
  live.link_enabled = original.link_enabled;
  live.beat_clock = original.beat_clock;
  live.midi_controls = original.midi_controls;
  live.buffer_size = original.buffer_size;
  live.smoothing = original.smoothing;
  live.multiplier_override_secs = original.multiplier_override_secs;
  live.tap_override_secs = original.tap_override_secs;
  live.lock_override_secs = original.lock_override_secs;
  live.auto_lock_confidence = original.auto_lock_confidence;
  live.preset = original.preset;
  live.presets = original.presets;
  // These go back together with preset and presets, since assign_presets sets them from the active
  // preset; otherwise they could hold values of a preset that is no longer the named one.
  live.min_bpm = original.min_bpm;
  live.max_bpm = original.max_bpm;
  live.prior_bpm = original.prior_bpm;
  live.mul2_gate = original.mul2_gate;
  live.div2_gate = original.div2_gate;
  live.targets = original.targets;
}

}  // namespace korvane
