// The settings window's logic without its widgets: the list of selectable audio inputs, the
// texts the window shows for a settings record, and the checks and assignments of Save and
// Cancel. The window keeps only the widgets; everything here is driven by the tests directly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/engine/audio_devices.h"
#include "core/engine/loopback_capture.h"

namespace korvane {

// One selectable audio input: a PortAudio input device (its index in PortAudio's order) or a
// loopback endpoint (index -1).
struct DeviceEntry {
  std::string name;
  int index = -1;
  bool loopback = false;
  // The saved input, which is no longer listed: shown so, and Save leaves the stored one as it is.
  bool missing = false;
  // "[3] Name" for a device, "[L] ⟲ Name" for a loopback endpoint, "(missing) Name" for a
  // missing one (UTF-8).
  std::string text() const;
  bool operator==(const DeviceEntry&) const = default;
};

// PortAudio's devices that have inputs, in PortAudio's order, then the loopback endpoints of
// `loopback` (when given) that are flagged loopback. A list that cannot be read gives what was
// listed before the failure (perhaps nothing); nothing throws.
std::vector<DeviceEntry> list_device_entries(
    const std::function<std::vector<AudioDeviceInfo>()>& list_devices,
    const std::shared_ptr<LoopbackCapture>& loopback);

// The entry that shows the record's saved input: the first whose loopback flag equals
// `audio_loopback` and which has the saved name; only a record without a name is found by its
// device index. None when no entry qualifies.
std::optional<std::size_t> find_saved_device(const std::vector<DeviceEntry>& entries,
                                             const Config& cfg);

// The device box: its entries in order and the selected one (-1: none).
struct DeviceBox {
  std::vector<DeviceEntry> entries;
  int selected = -1;
  bool operator==(const DeviceBox&) const = default;
};

// The box for the record's saved input over the `listed` entries: the saved entry selected
// (find_saved_device). When the record names an input that is not listed, a missing entry for it
// comes first and is selected, so that a Save keeps the saved input unless the operator picks
// another one; a record that names none selects the first entry.
DeviceBox device_box(std::vector<DeviceEntry> listed, const Config& cfg);

// The box after the list was read again ("↻"): `picked`, the listed entry the operator had
// selected, stays selected when an entry of its kind and name is listed again; otherwise (none
// picked, the missing entry picked, or the pick is gone) as device_box, so a saved input that came
// back is shown as listed and selected.
DeviceBox relisted_device_box(std::vector<DeviceEntry> listed, const Config& cfg,
                              const std::optional<DeviceEntry>& picked);

// What the window's audio, sync and override controls show.
struct SettingsTexts {
  std::string buffer;     // "512"
  std::string smoothing;  // "5"
  bool autostart = false;
  std::string mult_secs;      // "0.0"
  std::string tap_secs;       // "4.0"
  std::string lock_secs;      // "0.0"
  std::string conf_lock;      // auto_lock_confidence × 100, rounded half to even: "12" for 0.125
  bool link_enabled = false;  // "Ableton Link"
  bool precise_clock = false;  // "Precise beat clock"
  bool operator==(const SettingsTexts&) const = default;
};
SettingsTexts settings_texts(const Config& cfg);

// The fields of SettingsTexts that Save parses, in the order Save assigns them.
enum class SettingsField { kBuffer, kSmoothing, kMultSecs, kTapSecs, kLockSecs, kConfLock };
// The label of a field as the window names it in a message ("Buffer", "TAP override secs", …).
std::string settings_field_name(SettingsField f);

// The texts Save refuses, in field order: buffer and smoothing must be whole numbers, the four
// others floating-point numbers (an empty override text stands for 0, 4 and 0; an empty
// confidence for 0); the three override times must not be negative, and the confidence must lie
// from 0 to 100 (above 100 would hold auto-lock on for good). Nothing is assigned.
std::vector<SettingsField> check_settings_texts(const SettingsTexts& t);

// Why check_settings_texts refuses a field's text: "not a number", "must be 0 or more" or
// "must be from 0 to 100"; empty when it does not.
std::string settings_refusal(const SettingsTexts& t, SettingsField f);
// The window's message for the refused fields: each reason once, after the names of its fields
// in field order ("TAP override secs, Auto-lock confidence %: not a number; LOCK override secs:
// must be 0 or more").
std::string settings_refusal_text(const SettingsTexts& t, const std::vector<SettingsField>& bad);

// Save's assignments of the audio and override fields, in order; only after check_settings_texts
// found nothing (a text that does not parse leaves its field as it is). `device` is the selected
// entry, none when nothing is selected (the stored device stays).
void assign_settings_texts(const SettingsTexts& t, const DeviceEntry* device, Config& cfg);

// Save's assignments of the presets: `presets` = a deep copy of the working copy; the active
// preset is `current` when it is a key, else the first key (when there is one); `preset` names
// it, and its five parameters that hold a number become the top-level fields (as floating-point
// numbers).
void assign_presets(const json::Object& working, const std::string& current, Config& cfg);

// Cancel: the fields the window may have changed, back from the record taken at opening
// (autostart included: a Save refused earlier leaves nothing assigned, so this only matters to
// callers that assigned it themselves).
void restore_cancelled_fields(const Config& original, Config& live);

}  // namespace korvane
