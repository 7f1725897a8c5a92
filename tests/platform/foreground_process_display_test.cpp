// The foreground query against a real X server: the root window's active-window property and
// that window's process id, written here as a window manager would.
#include "platform/foreground_process.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/display.h"

namespace tw::platform {
namespace {

class FakeWindowManager {
 public:
  FakeWindowManager() {
    connection_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  ~FakeWindowManager() {
    xcb_delete_property(connection_, root_, Atom("_NET_ACTIVE_WINDOW"));
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
  }

  void Activate(uint32_t window) { Set(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window); }
  void SetWindowPid(uint32_t pid) { Set(window_, "_NET_WM_PID", XCB_ATOM_CARDINAL, pid); }
  uint32_t window() const { return window_; }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }
  void Set(xcb_window_t on, const char* name, xcb_atom_t type, uint32_t value) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, on, Atom(name), type, 32, 1, &value);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // sync
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

TEST(ForegroundProcessTest, FollowsTheActiveWindowsProcess) {
  ASSERT_TRUE(InitDisplay());
  FakeWindowManager wm;
  EXPECT_FALSE(IsForegroundProcess());  // no window manager has named an active window
  wm.Activate(wm.window());
  EXPECT_FALSE(IsForegroundProcess());  // the window does not say whose it is
  wm.SetWindowPid(static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(IsForegroundProcess());
  wm.SetWindowPid(static_cast<uint32_t>(getpid()) + 1);
  EXPECT_FALSE(IsForegroundProcess());
  wm.Activate(0x7ffffff0u);  // a window that does not exist
  EXPECT_FALSE(IsForegroundProcess());
}

}  // namespace
}  // namespace tw::platform
