/*
 * Asks the X server which window is active and which process id that window carries, then compares
 * the id with this process's own. The XConnection constructor connects and looks up the root
 * window and both atoms once; foregroundPid then makes two property queries in sequence, root to
 * window and window to pid. Whatever is missing along the way ends in false.
 */
#include "platform/foreground_process.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/display.h"

namespace tw::platform {
namespace {

// One X connection per calling thread, so no Xlib or GDK state is shared with the UI thread;
// XCB reports a vanished window as an error reply instead of through a process-wide handler.
class XConnection {
 public:
  XConnection() {
    connection_ = xcb_connect(nullptr, &screenIndex_);
    // xcb_connect returns an object even when it fails, and that object must still be
    // disconnected. The null left behind makes foregroundPid answer false.
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Steps to the default screen that xcb_connect chose; the active window is read from that
    // screen's root.
    for (int i = 0; i < screenIndex_ && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
    activeWindowAtom_ = atom_("_NET_ACTIVE_WINDOW");
    pidAtom_ = atom_("_NET_WM_PID");
  }
  ~XConnection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool foregroundPid(uint32_t& pid) {
    if (connection_ == nullptr || root_ == 0 || activeWindowAtom_ == 0 || pidAtom_ == 0) return false;
    uint32_t window = 0;
    if (!cardinalProperty_(root_, activeWindowAtom_, XCB_ATOM_WINDOW, window) || window == 0) {
      return false;
    }
    return cardinalProperty_(window, pidAtom_, XCB_ATOM_CARDINAL, pid);
  }

 private:
  xcb_atom_t atom_(const char* name) {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection_, 1, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    if (reply == nullptr) return 0;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  bool cardinalProperty_(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint32_t& out) {
    // Length counts 32-bit units, so this asks for a single value from offset 0 and leaves the
    // property undeleted.
    xcb_get_property_cookie_t cookie = xcb_get_property(connection_, 0, window, property, type, 0, 1);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, &error);
    // The window may vanish between the two queries; that gives an error and a null reply. Without
    // an error this frees null, which is harmless.
    std::free(error);
    if (reply == nullptr) return false;
    bool ok = false;
    // A missing property or one of another type comes back without a value, so both checks must
    // pass before four bytes are copied. Otherwise out keeps its old value.
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      std::memcpy(&out, xcb_get_property_value(reply), sizeof(out));
      ok = true;
    }
    std::free(reply);
    return ok;
  }

  xcb_connection_t* connection_ = nullptr;
  int screenIndex_ = 0;
  xcb_window_t root_ = 0;
  xcb_atom_t activeWindowAtom_ = 0;
  xcb_atom_t pidAtom_ = 0;
};

}  // namespace

bool IsForegroundProcess() {
  if (!HasDisplay()) return false;
  // Opened at the thread's first call that has a display, reused by later ones and closed when the
  // thread exits.
  thread_local XConnection connection;
  uint32_t pid = 0;
  return connection.foregroundPid(pid) && pid == static_cast<uint32_t>(getpid());
}

}  // namespace tw::platform
