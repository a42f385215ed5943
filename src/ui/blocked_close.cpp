#include "ui/blocked_close.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <utility>

#if defined(KORVANE_HAVE_XCB) && !QT_CONFIG(xcb)
#undef KORVANE_HAVE_XCB  // a Qt built without X11 has no connection to hand out
#endif
#ifdef KORVANE_HAVE_XCB
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#endif

namespace korvane {

#ifdef KORVANE_HAVE_XCB
namespace {

// The atom's number on Qt's own connection, through the X library that Qt's platform plugin has
// loaded: linked directly, it would be one more library for the package to depend on, for two
// calls.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return XCB_ATOM_NONE;
  using Request = xcb_intern_atom_cookie_t (*)(xcb_connection_t*, uint8_t, uint16_t, const char*);
  using Reply = xcb_intern_atom_reply_t* (*)(xcb_connection_t*, xcb_intern_atom_cookie_t,
                                             xcb_generic_error_t**);
  const auto request = reinterpret_cast<Request>(::dlsym(lib, "xcb_intern_atom"));
  const auto reply_of = reinterpret_cast<Reply>(::dlsym(lib, "xcb_intern_atom_reply"));
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (request && reply_of) {
    const auto length = static_cast<uint16_t>(std::char_traits<char>::length(name));
    if (xcb_intern_atom_reply_t* reply = reply_of(c, request(c, 0, length, name), nullptr)) {
      atom = reply->atom;
      std::free(reply);
    }
  }
  ::dlclose(lib);  // only drops the reference this call took
  return atom;
}

class BlockedCloseFilter : public QObject, public QAbstractNativeEventFilter {
 public:
  BlockedCloseFilter(QWidget* window, std::function<void()> on_close, xcb_atom_t protocols,
                     xcb_atom_t delete_window)
      : QObject(window),
        window_(window),
        on_close_(std::move(on_close)),
        protocols_(protocols),
        delete_window_(delete_window) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~BlockedCloseFilter() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_) return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* cm = static_cast<const xcb_client_message_event_t*>(message);
    if (cm->format != 32 || cm->type != protocols_ || cm->data.data32[0] != delete_window_) {
      return false;
    }
    if (!window_->internalWinId() || cm->window != window_->internalWinId()) return false;
    // Unblocked, Qt turns it into the window's own close event.
    if (!QApplication::activeModalWidget()) return false;
    QTimer::singleShot(0, window_, on_close_);
    return true;
  }

 private:
  QPointer<QWidget> window_;
  std::function<void()> on_close_;
  xcb_atom_t protocols_;
  xcb_atom_t delete_window_;
};

}  // namespace
#endif

void watch_blocked_close_requests(QWidget* window, std::function<void()> on_close) {
#ifdef KORVANE_HAVE_XCB
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!window || !x11 || !x11->connection()) return;  // another platform (offscreen, Wayland)
  xcb_connection_t* c = x11->connection();
  const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = intern(c, "WM_DELETE_WINDOW");
  if (protocols == XCB_ATOM_NONE || delete_window == XCB_ATOM_NONE) return;
  new BlockedCloseFilter(window, std::move(on_close), protocols, delete_window);
#else
  (void)window;
  (void)on_close;
#endif
}

}  // namespace korvane
