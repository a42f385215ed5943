// The run's icon file: the ICO bytes written once to a new file in the temporary folder, for
// the windows to take their icon from, and removed at exit.
#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

namespace korvane {

// Writes `bytes` to a new file "korvane-<random>.ico" in QDir::tempPath() (TMPDIR) and returns
// its path; nullopt on any failure, nothing thrown. The name comes from the system's random
// source, the file is created exclusively with mode 0600, so nothing planted in the folder —
// a file or a symbolic link — is ever opened or written through.
std::optional<std::filesystem::path> write_icon_file(const QByteArray& bytes) noexcept;

// The same in `dir`, taking candidate file names from `next_name` (tests give predictable
// ones); a name already taken is skipped for the next, a few times at most.
std::optional<std::filesystem::path> write_icon_file(
    const QByteArray& bytes, const QString& dir,
    const std::function<QString()>& next_name) noexcept;

// Deletes the file; any failure is ignored.
void remove_icon_file(const std::filesystem::path& path) noexcept;

}  // namespace korvane
