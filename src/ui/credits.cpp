/*
 * Supplies the credit texts without keeping any state: the donation address is decoded from a
 * build constant, the rest comes from literals here.
 */
#include "ui/credits.h"

#include "build_info.h"

namespace korvane::credits {

QString donate_url() { return QString::fromUtf8(build_info::DONATE_URL); }

QString maker_line() { return QStringLiteral("  by Dunel  \u2022  the KORVANE developers"); }

QStringList special_thanks() {
  // Shared by every entry, so the name and the role stay divided in the same way throughout.
  const QString sep = QStringLiteral("  \u2014  ");
  // Adding or removing an entry also changes the count stated in the header.
  return {
      QStringLiteral("Qt") + sep + QStringLiteral("windows, widgets, timers and painting"),
      QStringLiteral("PortAudio") + sep + QStringLiteral("audio input on every desktop system"),
      QStringLiteral("FFTW") + sep + QStringLiteral("the fast Fourier transforms of the detector"),
      QStringLiteral("liblo") + sep + QStringLiteral("Open Sound Control message encoding"),
      QStringLiteral("libsndfile") + sep + QStringLiteral("audio files for the offline analysis"),
      QStringLiteral("GoogleTest") + sep + QStringLiteral("the test suites"),
      QStringLiteral("Lighting and VJ operators") + sep +
          QStringLiteral("for every report from a live show"),
  };
}

}  // namespace korvane::credits
