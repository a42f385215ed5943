// Entry point: the start-up actions of the settings, one main window, the event loop. SIGINT and
// SIGTERM close the program exactly as the window's close request does, so a Ctrl-C or a
// desktop logout still writes the settings. Once a signal has come or the event loop has ended,
// the process ends within EXIT_DEADLINE_MS whatever a background thread is stuck in (an audio
// library waiting for a server that no longer answers can hold the process's exit). A launch
// while KORVANE already runs for the same user and settings file shows the running one's window
// and ends at once, before any start-up action.
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "build_info.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/run/program_log.h"
#include "ui/korvane_app.h"
#include "ui/single_instance.h"

namespace {
constexpr double EXIT_CAPTURE_WAIT_SECS = 1.0;
}  // namespace

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EXIT_DEADLINE_MS = 1500;
constexpr int EXIT_STATUS_SIGNALLED = 128 + SIGTERM;

int g_signal_fds[2] = {-1, -1};
int g_deadline_fds[2] = {-1, -1};
std::atomic<bool> g_closed{false};  // the event loop has ended: the settings are written

void arm_exit_deadline() {
  if (g_deadline_fds[1] < 0) return;
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_deadline_fds[1], &c, 1);
}

void on_signal(int) {
  const char c = 1;
  // Only async-signal-safe work here: wake the event loop, which does the rest, and the deadline.
  [[maybe_unused]] ssize_t n = ::write(g_signal_fds[1], &c, 1);
  arm_exit_deadline();
}

// A thread that waits for the deadline to be armed and then ends the process, unless its orderly
// end came first.
void start_exit_deadline() {
  if (::pipe(g_deadline_fds) != 0) {
    g_deadline_fds[0] = g_deadline_fds[1] = -1;
    return;
  }
  std::thread([] {
    char c;
    while (::read(g_deadline_fds[0], &c, 1) < 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_DEADLINE_MS));
    ::_exit(g_closed.load() ? 0 : EXIT_STATUS_SIGNALLED);
  }).detach();
}

void install_close_signals(korvane::KORVANEApp* app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_fds[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app, notifier] {
    char buf[16];
    [[maybe_unused]] ssize_t n = ::read(g_signal_fds[0], buf, sizeof buf);
    notifier->setEnabled(false);
    app->_on_close();
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  korvane::start_log(korvane::build_info::VERSION);
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KORVANE"));
  const korvane::ConfigPaths& paths = korvane::default_config_paths();
  korvane::SingleInstance instance(korvane::instance_place_for(paths.config_file));
  switch (instance.claim()) {
    case korvane::SingleInstance::Role::kFirst:
      break;
    case korvane::SingleInstance::Role::kHandedOver:
      korvane::log::event("KORVANE already runs for this settings file; its window is shown");
      return 0;
    case korvane::SingleInstance::Role::kFailed:
      korvane::log::event("KORVANE already runs for this settings file and does not answer");
      return 1;
  }
  korvane::run_startup_actions(paths);
  // Names the installed desktop entry, so a desktop finds the program's icon and name by it.
  QGuiApplication::setDesktopFileName(QString::fromUtf8(korvane::build_info::APP_ID));
  // The program ends when the main window is destroyed, not when its last window hides.
  QApplication::setQuitOnLastWindowClosed(false);
  // A launch while the window is being made (an error box at start-up runs its own loop) is
  // answered too: the window is on its way to the screen.
  QPointer<korvane::KORVANEApp> live;
  bool made = false;
  instance.set_activate([&live, &made] { return !made || (live && live->bring_to_front()); });
  auto* app = new korvane::KORVANEApp();
  live = app;
  made = true;
  QObject::connect(app, &QObject::destroyed, &qapp, &QCoreApplication::quit);
#ifndef _WIN32
  start_exit_deadline();
  install_close_signals(app);
#endif
  app->show();
  const int status = QApplication::exec();
#ifndef _WIN32
  g_closed.store(true);
  arm_exit_deadline();
#endif
  // STOP left the capture thread to close its stream; it ends before the process does, unless the
  // audio system holds it past the deadline.
  korvane::BPMEngine::wait_for_captures(EXIT_CAPTURE_WAIT_SECS);
  return status;
}
