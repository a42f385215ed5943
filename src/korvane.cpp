// Entry point: the start-up actions of the settings, one main window, the event loop. SIGINT and
// SIGTERM close the program exactly as the window's close request does, so a Ctrl-C or a
// desktop logout still writes the settings.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "core/settings/config.h"
#include "ui/korvane_app.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signal_fds[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  // Only async-signal-safe work here: wake the event loop, which does the rest.
  [[maybe_unused]] ssize_t n = ::write(g_signal_fds[1], &c, 1);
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
  korvane::run_startup_actions();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KORVANE"));
  // Names the installed desktop entry, so a desktop finds the program's icon and name by it.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.korvane.korvane"));
  // The program ends when the main window is destroyed, not when its last window hides.
  QApplication::setQuitOnLastWindowClosed(false);
  auto* app = new korvane::KORVANEApp();
  QObject::connect(app, &QObject::destroyed, &qapp, &QCoreApplication::quit);
#ifndef _WIN32
  install_close_signals(app);
#endif
  app->show();
  return QApplication::exec();
}
