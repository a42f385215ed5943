#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <system_error>

#include "core/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace korvane {
namespace {

using std::chrono::milliseconds;

constexpr char REQUEST[] = "show\n";
constexpr char SHOWN[] = "shown\n";
constexpr char BUSY[] = "busy\n";
// A client that says nothing is dropped after this.
constexpr int SILENT_CLIENT_MS = 5000;
constexpr milliseconds RETRY_PAUSE{100};
constexpr milliseconds ONE_TRY{2000};

QString path_text(const std::filesystem::path& p) {
  return QString::fromStdU16String(p.u16string());
}

QString user_key() {
#ifdef _WIN32
  return qEnvironmentVariable("USERDOMAIN") + u'\\' + qEnvironmentVariable("USERNAME");
#else
  return QString::number(::geteuid());
#endif
}

#ifndef _WIN32
// A folder of this user's that nobody else can enter or write: owned by the user, no access for
// group or others, no symbolic link.
bool private_folder(const QString& dir) {
  struct stat st {};
  if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `<temp>/korvane-<uid>`, made private; empty when someone else holds that name.
QString private_temp_folder(const QString& temp) {
  const QString dir = temp + QStringLiteral("/korvane-") + QString::number(::geteuid());
  ::mkdir(QFile::encodeName(dir).constData(), 0700);
  return private_folder(dir) ? dir : QString();
}

// Room for the socket's name in a sockaddr_un, with its final NUL.
bool fits_socket_path(const QString& path) {
  return static_cast<std::size_t>(QFile::encodeName(path).size()) < sizeof(sockaddr_un{}.sun_path);
}
#endif

#ifdef _WIN32
// The user a process runs as; empty when it cannot be read.
QByteArray process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  QByteArray buf(static_cast<qsizetype>(size), '\0');
  QByteArray sid;
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID p = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (::IsValidSid(p)) sid = QByteArray(static_cast<const char*>(p), ::GetLengthSid(p));
  }
  ::CloseHandle(token);
  return sid;
}
#endif

// Whether the process at the other end runs as this process's user. The pipe namespace is shared
// by every user of the machine: a pipe of that name made first by someone else must not be
// answered as if it were the running program.
bool peer_is_this_user(const QLocalSocket& socket) {
#ifdef _WIN32
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &pid)) {
    return false;
  }
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  const QByteArray theirs = process_user_sid(process);
  ::CloseHandle(process);
  const QByteArray ours = process_user_sid(::GetCurrentProcess());
  return !ours.isEmpty() && theirs == ours;
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                   &len) != 0) {
    return false;
  }
  return cred.uid == ::geteuid();
#endif
}

}  // namespace

InstancePlace instance_place_for(const std::filesystem::path& settings_file) {
  std::error_code ec;
  std::filesystem::path file = std::filesystem::weakly_canonical(settings_file, ec);
  if (ec) file = std::filesystem::absolute(settings_file, ec);
  if (ec) file = settings_file;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(user_key().toUtf8());
  hash.addData(QByteArrayView("\n", 1));
  hash.addData(path_text(file).toUtf8());
  const QString name =
      QStringLiteral("korvane-") + QString::fromLatin1(hash.result().toHex().left(24));

#ifdef _WIN32
  // The user's own temporary folder for the lock; the pipe's access list admits only the user.
  const QString dir = QDir::cleanPath(QDir::tempPath());
  return {dir + u'/' + name + QStringLiteral(".lock"), name};
#else
  // A socket in a shared folder could be taken by another user before us; in a private one
  // nobody but the user can make, remove or reach it.
  QString dir;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && private_folder(runtime)) dir = QDir::cleanPath(runtime);
  if (dir.isEmpty() || !fits_socket_path(dir + u'/' + name)) {
    dir = private_temp_folder(QDir::cleanPath(QDir::tempPath()));
  }
  if (dir.isEmpty() || !fits_socket_path(dir + u'/' + name)) dir = private_temp_folder("/tmp");
  // Last resort: beside the settings file, in the user's own home.
  if (dir.isEmpty()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    dir = path_text(file.parent_path());
  }
  return {dir + u'/' + name + QStringLiteral(".lock"), dir + u'/' + name};
#endif
}

SingleInstance::SingleInstance(InstancePlace place, QObject* parent)
    : QObject(parent), _place(std::move(place)), _lock(_place.lock_file) {
  // A running holder's lock is never old enough to be taken: only a lock whose process is gone
  // (or is another program now) is stale.
  _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  if (_server) _server->close();
  _lock.unlock();
}

SingleInstance::Role SingleInstance::claim(milliseconds patience) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (;;) {
    if (_lock.tryLock(0)) {
      if (!_listen()) {
        log::event("cannot listen on ", _place.server_name.toStdString(), " (",
                   _server->errorString().toStdString(),
                   "); a later launch will not find this one");
      }
      return Role::kFirst;
    }
    if (_lock.error() != QLockFile::LockFailedError) {
      // No lock can be made there (a folder without write access): the program runs unguarded
      // rather than not at all.
      log::event("cannot create ", _place.lock_file.toStdString(),
                 "; not checking for another KORVANE");
      return Role::kFirst;
    }
    const milliseconds left = patience - milliseconds(elapsed.elapsed());
    if (left <= milliseconds(0)) return Role::kFailed;
    if (_hand_over(std::min(left, ONE_TRY))) return Role::kHandedOver;
    QThread::msleep(static_cast<unsigned long>(RETRY_PAUSE.count()));
  }
}

bool SingleInstance::_listen() {
  _server = std::make_unique<QLocalServer>();
  // Only this process's user may connect; other users can neither reach nor replace it.
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket left at the name is a killed holder's.
  QLocalServer::removeServer(_place.server_name);
  if (!_server->listen(_place.server_name)) return false;
  connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_on_connection);
  return true;
}

void SingleInstance::_on_connection() {
  while (QLocalSocket* client = _server->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    QTimer::singleShot(SILENT_CLIENT_MS, client, [client] { client->abort(); });
    connect(client, &QLocalSocket::readyRead, this, [this, client] {
      if (!client->canReadLine()) return;
      const QByteArray request = client->readLine();
      const bool shown = request == REQUEST && _activate && _activate();
      client->write(shown ? SHOWN : BUSY);
      client->disconnectFromServer();  // after the answer is written
    });
  }
}

bool SingleInstance::_hand_over(milliseconds timeout) const {
  QElapsedTimer elapsed;
  elapsed.start();
  const auto left = [&] {
    return static_cast<int>(std::max<qint64>(1, timeout.count() - elapsed.elapsed()));
  };
  QLocalSocket socket;
  socket.connectToServer(_place.server_name);
  if (!socket.waitForConnected(left())) return false;
  if (!peer_is_this_user(socket)) return false;
#ifdef _WIN32
  // Windows lets only the process the operator just started take the foreground; it passes that
  // right on, so the running window comes to the front instead of flashing in the task bar.
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &pid)) {
    ::AllowSetForegroundWindow(pid);
  }
#endif
  socket.write(REQUEST);
  if (!socket.waitForBytesWritten(left())) return false;
  while (!socket.canReadLine()) {
    if (elapsed.elapsed() >= timeout.count() || !socket.waitForReadyRead(left())) return false;
  }
  return socket.readLine() == SHOWN;
}

}  // namespace korvane
