/*
 * Works on X11 windows by id, over the connection of GDK's default display. The operations hand
 * their Xlib calls to Trapped as a lambda, which turns an X error into a false result, and fetch
 * the window's attributes first to learn whether it still exists. EditorParentDpiScale traps only
 * that existence test and then takes the scale from GDK or from display-wide data. The focus is
 * given only to windows that are viewable at that moment.
 */
#include "platform/editor_parent_window.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <cstring>

namespace tw::platform {
namespace {

// The X11 connection of GDK's default display, or null when there is none or it is not X11.
Display* X11Display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// Runs `body` inside GDK's X error trap; false when the body failed or an X error arrived.
template <class Body>
bool Trapped(Body&& body) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  gdk_x11_display_error_trap_push(display);
  const bool ok = body(GDK_DISPLAY_XDISPLAY(display));
  // Xlib buffers requests and errors come back later. The sync makes the server answer all of them
  // while the trap still stands, so that none is missed or hits the process afterwards.
  XSync(GDK_DISPLAY_XDISPLAY(display), False);
  const int error = gdk_x11_display_error_trap_pop(display);
  return ok && error == 0;
}

// Must run inside Trapped, since asking about a window that has gone raises an X error. Id 0 means
// no window and is refused without a request.
bool Attributes(Display* dpy, unsigned long window, XWindowAttributes& attrs) {
  return window != 0 && XGetWindowAttributes(dpy, window, &attrs) != 0;
}

}  // namespace

bool EditorParentIsUsable(unsigned long window) {
  return Trapped([&](Display* dpy) {
    XWindowAttributes attrs;
    return Attributes(dpy, window, attrs);
  });
}

double EditorParentDpiScale(unsigned long window) {
  if (!EditorParentIsUsable(window)) return 1.0;
  Display* dpy = X11Display();
  if (!dpy) return 1.0;
  // Our own windows (the editor host's panel) scale as GDK scales them.
  if (GdkWindow* own = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window)) {
    const int factor = gdk_window_get_scale_factor(own);
    return factor > 0 ? static_cast<double>(factor) : 1.0;
  }
  double dpi = 0.0;
  // The string belongs to Xlib and must not be freed here; the database built from it is ours.
  if (const char* rms = XResourceManagerString(dpy)) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rms);
    if (db) {
      char* type = nullptr;
      XrmValue value;
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        // value.addr points into the database, so it is converted before the database is
        // destroyed. Text that is not a number gives 0 and leads to the fallback below. An entry
        // of 144 ends as a scale of 144 / 96 = 1.5.
        dpi = std::atof(value.addr);
      }
      XrmDestroyDatabase(db);
    }
  }
  if (dpi <= 0.0) {
    const int screen = DefaultScreen(dpy);
    const int mm = DisplayWidthMM(dpy, screen);
    // A screen of 1920 pixels over 508 mm gives 1920 * 25.4 / 508 = 96 dpi, a scale of 1.0. A
    // width of 0 mm leaves dpi at 0, and the result is 1.0.
    if (mm > 0) dpi = DisplayWidth(dpy, screen) * 25.4 / mm;
  }
  return dpi > 0.0 ? dpi / 96.0 : 1.0;
}

bool EditorParentRedraw(unsigned long window) {
  return Trapped([&](Display* dpy) {
    XWindowAttributes attrs;
    if (!Attributes(dpy, window, attrs)) return false;
    // A width and height of 0 reach to the window's edges, and True asks for Expose events, which
    // make the owner paint again. Only direct children are treated likewise below.
    XClearArea(dpy, window, 0, 0, 0, 0, True);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) XClearArea(dpy, children[i], 0, 0, 0, 0, True);
      if (children) XFree(children);
    }
    XFlush(dpy);
    return true;
  });
}

bool EditorParentShowAndFocus(unsigned long window, bool focusFirstChild) {
  return Trapped([&](Display* dpy) {
    XWindowAttributes attrs;
    if (!Attributes(dpy, window, attrs)) return false;
    XMapRaised(dpy, window);
    XSync(dpy, False);
    Window target = window;
    if (focusFirstChild) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(dpy, window, &root, &parent, &children, &count)) {
        // XQueryTree lists children from bottom to top, so this is the lowest in the stacking
        // order.
        if (count > 0) target = children[0];
        if (children) XFree(children);
      }
    }
    XWindowAttributes targetAttrs;
    // Focusing a window that is not viewable is an X error, which would turn the whole call into a
    // failure.
    if (Attributes(dpy, target, targetAttrs) && targetAttrs.map_state == IsViewable) {
      XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
    }
    return true;
  });
}

bool EditorParentMakeViewParent(unsigned long window, int& width, int& height) {
  width = 0;
  height = 0;
  // Kept apart from the outputs, because an X error can surface after the lambda has filled them;
  // the caller then still gets 0 x 0.
  int w = 0, h = 0;
  const bool ok = Trapped([&](Display* dpy) {
    XWindowAttributes attrs;
    if (!Attributes(dpy, window, attrs)) return false;
    XMapWindow(dpy, window);
    w = attrs.width;
    h = attrs.height;
    return true;
  });
  if (ok) {
    width = w;
    height = h;
  }
  return ok;
}

bool EditorParentFitChildren(unsigned long window, int width, int height, bool fixStyles) {
  // X refuses a size of 0, and a negative one would become huge in the unsigned casts below.
  if (width <= 0 || height <= 0) return false;
  return Trapped([&](Display* dpy) {
    XWindowAttributes attrs;
    if (!Attributes(dpy, window, attrs)) return false;
    if (fixStyles) XRaiseWindow(dpy, window);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window first = 0;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        XMoveResizeWindow(dpy, children[i], 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        XMapWindow(dpy, children[i]);
      }
      if (count > 0) first = children[0];
      if (children) XFree(children);
    }
    if (first != 0) {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy, &focus, &revert);
      bool inside = false;
      // Climbs from the focused window through its parents until it meets the panel or a top-level
      // window. Focus on a grandchild thus counts as inside and is left alone. None (0) and
      // PointerRoot are not real windows and end the walk.
      for (Window w = focus; w != 0 && w != PointerRoot;) {
        if (w == window) {
          inside = true;
          break;
        }
        Window r = 0, p = 0;
        Window* kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, w, &r, &p, &kids, &n)) break;
        if (kids) XFree(kids);
        if (p == r) break;
        w = p;
      }
      XSync(dpy, False);
      XWindowAttributes firstAttrs;
      if (!inside && Attributes(dpy, first, firstAttrs) && firstAttrs.map_state == IsViewable) {
        XSetInputFocus(dpy, first, RevertToParent, CurrentTime);
      }
    }
    XClearArea(dpy, window, 0, 0, 0, 0, True);
    XFlush(dpy);
    return true;
  });
}

}  // namespace tw::platform
