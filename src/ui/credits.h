// The program's credit texts and its donation page, shared by the credit bar and the About box.
#pragma once

#include <QString>
#include <QStringList>

namespace korvane::credits {

// Set at build time (CMake cache variable KORVANE_DONATE_URL).
QString donate_url();
// "  by …" naming the maker and the author; the callers add their own ending.
QString maker_line();
// Seven "name  —  role" lines for the About box.
QStringList special_thanks();

}  // namespace korvane::credits
