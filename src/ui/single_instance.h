// One running program per user and settings file. The first launch holds a lock file and listens
// on a local socket (a named pipe on Windows) that only its own user may reach; a later launch
// for the same settings file finds the lock held, asks the running one over the socket to show
// its window, and ends without touching anything. A lock left by a killed process is taken over:
// its process is gone (or is another program now), which the lock file records.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace korvane {

// Where one instance's lock file and socket are.
struct InstancePlace {
  QString lock_file;
  QString server_name;  // a full socket path on Linux, a pipe name on Windows
};

// The place for `settings_file` of the user running this process: named by a hash of the user
// and the file's path with its links resolved, in a folder only the user can use (the user's
// runtime folder, or a private folder of the temporary folder; on Windows the user's temporary
// folder and a pipe only the user may open).
InstancePlace instance_place_for(const std::filesystem::path& settings_file);

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    kFirst,       // this process holds the lock: it runs the program
    kHandedOver,  // the running one was asked to show its window and said it did
    kFailed,      // neither within the patience: the running one does not answer
  };

  explicit SingleInstance(InstancePlace place, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock, or hands over to its holder. A holder that is closing (or not yet listening)
  // is asked again, and the lock tried again, until `patience` has passed. Blocking: it runs
  // before the event loop, and the hand-over needs none.
  Role claim(std::chrono::milliseconds patience = std::chrono::milliseconds(10000));

  // In the first process: called on the UI thread for each later launch; it shows the window
  // and says whether it did (false while the program is closing, so the launch tries again).
  void set_activate(std::function<bool()> activate) { _activate = std::move(activate); }

  const InstancePlace& place() const { return _place; }

 private:
  bool _listen();
  void _on_connection();
  // One hand-over attempt: true when the holder answered that it showed its window.
  bool _hand_over(std::chrono::milliseconds timeout) const;

  InstancePlace _place;
  QLockFile _lock;
  std::unique_ptr<QLocalServer> _server;
  std::function<bool()> _activate;
};

}  // namespace korvane
