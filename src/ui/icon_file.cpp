#include "ui/icon_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <system_error>

namespace korvane {
namespace {

// Taken names are skipped; with 64 random bits a clash only happens when someone plants files
// on purpose, so a handful of tries is plenty and a planted folder cannot keep us looping.
constexpr int MAX_ATTEMPTS = 16;

QString random_name() {
  const quint64 bits = QRandomGenerator::system()->generate64();
  return QStringLiteral("korvane-%1.ico").arg(bits, 16, 16, QLatin1Char('0'));
}

}  // namespace

std::optional<std::filesystem::path> write_icon_file(const QByteArray& bytes) noexcept {
  try {
    return write_icon_file(bytes, QDir::tempPath(), random_name);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> write_icon_file(
    const QByteArray& bytes, const QString& dir,
    const std::function<QString()>& next_name) noexcept {
  try {
    // QDir::tempPath() is empty when TMPDIR names no folder; a relative path would put the
    // file wherever the program happens to run.
    if (dir.isEmpty() || QDir::isRelativePath(dir)) return std::nullopt;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
      const QString path = QDir(dir).filePath(next_name());
      QFile file(path);
      // NewOnly is an exclusive create (O_CREAT | O_EXCL): it fails on any existing entry,
      // a symbolic link included, dangling or not, so the file we write is always our own.
      // The permissions are given to the create itself: no moment with a wider mode.
      if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) continue;  // taken: next
        return std::nullopt;  // no folder, no permission, …
      }
      const bool written = file.write(bytes) == bytes.size() && file.flush();
      file.close();
      if (!written || file.error() != QFileDevice::NoError) {
        file.remove();
        return std::nullopt;
      }
      return std::filesystem::path(path.toStdU16String());
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

void remove_icon_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace korvane
