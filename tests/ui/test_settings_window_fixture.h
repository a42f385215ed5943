// The settings window's tests: the main window on a private settings folder with a device list
// and a loopback layer of the test's own, the window opened through "⚙", and a way to answer the
// target editor from inside its wait.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "core/config/config.h"
#include "support/silent_loopback.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"
#include "ui/settings_window.h"
#include "ui/target_edit_dialog.h"
#include "ui/target_row.h"

namespace korvane::test {

inline constexpr const char* SILENT_ENDPOINT = "Speakers (loopback)";

inline json::Object target_record(const std::string& name, const std::string& protocol = "udp",
                                  int port = 9000) {
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::NAME, name);
  t.set(OscTarget::PROTOCOL, protocol);
  t.set(OscTarget::PORT, Number::whole(port));
  return t;
}

inline json::Array targets_of(std::initializer_list<json::Object> records) {
  json::Array a;
  for (const json::Object& r : records) a.emplace_back(r);
  return a;
}

struct SettingsFixture {
  TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  std::function<std::vector<AudioDeviceInfo>()> list_devices = [] {
    return std::vector<AudioDeviceInfo>{};
  };
  // No endpoints until a test names them.
  std::shared_ptr<SilentLoopback> loopback =
      std::make_shared<SilentLoopback>(std::vector<LoopbackEndpoint>{});
  // No MIDI system by default: the tests' JACK server belongs to the audio tests, which may stop
  // it while a window lists its ports.
  std::function<std::vector<std::string>()> list_midi_ports = [] {
    return std::vector<std::string>{};
  };
  std::function<MidiOpenResult(const std::string&)> open_midi = [](const std::string&) {
    return MidiOpenResult{nullptr, "no MIDI system in this test"};
  };
  std::function<std::vector<std::string>()> list_midi_in_ports = [] {
    return std::vector<std::string>{};
  };
  QPointer<KORVANEApp> app;

  SettingsFixture() { run_startup_actions(paths); }
  ~SettingsFixture() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }
  SettingsFixture(const SettingsFixture&) = delete;
  SettingsFixture& operator=(const SettingsFixture&) = delete;

  // The main window on `cfg` written as the settings file (none written when absent).
  KORVANEApp& open(const std::optional<Config>& cfg = std::nullopt) {
    if (cfg) save_config(*cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = list_devices;
    env.loopback = loopback;
    env.list_midi_ports = list_midi_ports;
    env.open_midi = open_midi;
    env.list_midi_in_ports = list_midi_in_ports;
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
    return *app;
  }

  // "⚙" as the operator presses it.
  SettingsWindow* press_settings() {
    app->_btn_settings->click();
    return app->settings_window();
  }

  // A run on the silent loopback endpoint that stays up until stopped.
  void start_silent_run() {
    // Set once: the capture thread of a run that STOP left to end may still be listing them.
    if (loopback->endpoints.size() != 1 || loopback->endpoints[0].name != SILENT_ENDPOINT) {
      loopback->endpoints = {{SILENT_ENDPOINT, true}};
    }
    app->config().audio_loopback = true;
    app->config().audio_device_name = SILENT_ENDPOINT;
    app->config().audio_device_index = Number::whole(-1);
    app->controller().start();
    ASSERT_TRUE(app->running());
  }

  bool file_exists() const { return std::filesystem::exists(paths.config_file); }
  std::string file_text() const { return read_file(paths.config_file); }
};

// Runs `answer` on the target editor as soon as it waits (from inside its nested event loop).
// `seen` tells afterwards whether it came.
inline void answer_target_dialog(std::function<void(TargetEditDialog*)> answer, bool* seen) {
  auto* poll = new QTimer(qApp);  // ends with the application if no editor ever opens
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, answer, seen] {
    auto* dialog = qobject_cast<TargetEditDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    *seen = true;
    answer(dialog);
  });
  poll->start();
}

// Fills the editor's name and port and presses OK.
inline std::function<void(TargetEditDialog*)> fill_and_ok(const std::string& name, int port) {
  return [name, port](TargetEditDialog* d) {
    d->_name_e->setText(QString::fromStdString(name));
    d->_ip_e->setText(QStringLiteral("127.0.0.1"));
    d->_port_e->setText(QString::number(port));
    QTest::mouseClick(d->_ok_btn, Qt::LeftButton);
  };
}

// The rows that Save keeps (a deleted row stays on show until then).
inline std::vector<std::string> row_names(const SettingsWindow& w) {
  std::vector<std::string> out;
  for (const TargetListRow* r : w._target_rows) {
    if (!r->deleted()) out.push_back(r->get_data().get_string("name", ""));
  }
  return out;
}

inline std::vector<std::string> dot_labels(KORVANEApp& app) {
  std::vector<std::string> out;
  for (const auto& [label, dot] : app.target_dots()) out.push_back(label);
  return out;
}

}  // namespace korvane::test
