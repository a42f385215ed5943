// The window manager's close request for a window that a modal dialog blocks. Qt drops it (the
// blocked window never sees a close event), so closing the main window while a dialog is open
// would do nothing; this filter hands it to the program instead. Only X11 needs it: on Windows a
// blocked window is disabled and gets no close request from its title bar.
#pragma once

#include <QWidget>
#include <functional>

namespace korvane {

// Calls `on_close` at the event loop's next turn whenever the window system asks to close
// `window` while a modal dialog is open. The watch lives as long as `window`.
void watch_blocked_close_requests(QWidget* window, std::function<void()> on_close);

}  // namespace korvane
