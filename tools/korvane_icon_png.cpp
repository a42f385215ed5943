// korvane-icon-png OUTDIR: writes the application icon as the files the desktops need, drawn by
// the program's own icon code at build time so the installed icon and the window icon never
// differ: OUTDIR/hicolor/<N>x<N>/apps/korvane.png for the theme sizes, OUTDIR/korvane-256.png
// and OUTDIR/korvane.ico (the Windows program's and installer's icon). QImage and QPainter need
// no display, so no application object.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <cstdio>

#include "build_info.h"
#include "ui/icon.h"

namespace {

bool write_png(int size, const QString& path) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  const QImage image = korvane::icon::make(size);
  return !image.isNull() && image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane-icon-png OUTDIR\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  for (int size : korvane::build_info::THEME_ICON_SIZES) {
    const QString path = QStringLiteral("%1/hicolor/%2x%2/apps/korvane.png").arg(out).arg(size);
    if (!write_png(size, path)) {
      std::fprintf(stderr, "korvane-icon-png: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  const QString big = out + QStringLiteral("/korvane-256.png");
  if (!write_png(256, big)) {
    std::fprintf(stderr, "korvane-icon-png: cannot write %s\n", qPrintable(big));
    return 1;
  }
  const QByteArray ico = korvane::icon::make_ico_bytes();
  QFile ico_file(out + QStringLiteral("/korvane.ico"));
  if (ico.isEmpty() || !ico_file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      ico_file.write(ico) != ico.size() || !ico_file.flush()) {
    std::fprintf(stderr, "korvane-icon-png: cannot write %s\n", qPrintable(ico_file.fileName()));
    return 1;
  }
  return 0;
}
