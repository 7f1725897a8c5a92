/*
 * Takes pictures of one X11 window over its own xcb connection. Opening reads the window's size
 * and visual once, refuses pixel layouts other than 32-bit words with 8-bit channels, then tries
 * Composite redirection and a shared memory segment, either of which may be unavailable. A grab
 * compares the live window with the opened size, names a fresh pixmap when redirected, reads the
 * pixels by one of two routes and returns a view of memory the capture still owns. A lost
 * connection throws, while a window that cannot be pictured yields an empty result.
 */
#include "platform/x11_window_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>

namespace tw::platform {
namespace {

template <typename T>
struct FreeDeleter {
  // xcb allocates replies with malloc, so they must be released with free, not delete.
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

// The shift of an 8-bit channel mask, or -1 when the mask is not eight contiguous bits.
int ChannelShift(uint32_t mask) {
  if (mask == 0) return -1;
  const int shift = std::countr_zero(mask);
  // Mask 0x00FF0000 gives shift 16 and leaves 0xFF, so 16 is returned; a six-bit mask such as
  // 0x07E0 leaves 0x3F and gives -1.
  return (mask >> shift) == 0xFFu ? shift : -1;
}

class XcbConnection {
 public:
  XcbConnection() {
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    // xcb_connect returns an object even when it fails, and that object must still be
    // disconnected. Afterwards a null connection_ marks the failure and error_ keeps the reason.
    if (const int error = xcb_connection_has_error(connection_); error != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      error_ = static_cast<uint32_t>(error);
    }
  }
  ~XcbConnection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  uint32_t error() const { return error_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  uint32_t error_ = 0;
};

// The result points into the setup data, which belongs to the connection: it must not be freed or
// used after disconnecting.
const xcb_visualtype_t* FindVisual(const xcb_setup_t* setup, xcb_visualid_t id) {
  for (xcb_screen_iterator_t s = xcb_setup_roots_iterator(setup); s.rem > 0; xcb_screen_next(&s)) {
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0; xcb_depth_next(&d)) {
      for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == id) return v.data;
      }
    }
  }
  return nullptr;
}

// Returns 0 when the server lists no format for the depth, which the constructor's test for 32
// then rejects.
int BitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data->bits_per_pixel;
  }
  return 0;
}

class X11WindowCapture final : public WindowCapture {
 public:
  // When this constructor throws, the destructor does not run, but connection_ is already built
  // and still disconnects itself.
  explicit X11WindowCapture(uint32_t window) : window_(window) {
    xcb_connection_t* c = connection_.get();
    if (c == nullptr) throw WindowCaptureError("X display connection", connection_.error());
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), &error));
    if (!attributes) throw takeError_("X window attributes", error);
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), &error));
    if (!geometry) throw takeError_("X window geometry", error);
    width_ = geometry->width;
    height_ = geometry->height;

    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* visual = FindVisual(setup, attributes->visual);
    const int red = visual != nullptr ? ChannelShift(visual->red_mask) : -1;
    const int green = visual != nullptr ? ChannelShift(visual->green_mask) : -1;
    const int blue = visual != nullptr ? ChannelShift(visual->blue_mask) : -1;
    const bool hostLittleEndian = std::endian::native == std::endian::little;
    // Pixels are handed out as whole words in host order and never swapped, so the server must
    // store them in the same order.
    const bool byteOrderMatches = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) == hostLittleEndian;
    if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
        (geometry->depth != 24 && geometry->depth != 32) || BitsPerPixel(setup, geometry->depth) != 32 ||
        red < 0 || green < 0 || blue < 0 || !byteOrderMatches) {
      // The code carried here is the window's depth, not an X error: a 16-bit window throws with
      // code 16.
      throw WindowCaptureError("X window visual format", geometry->depth);
    }
    image_.redShift = static_cast<uint8_t>(red);
    image_.greenShift = static_cast<uint8_t>(green);
    image_.blueShift = static_cast<uint8_t>(blue);
    image_.width = width_;
    image_.height = height_;
    // At 32 bits per pixel a row needs no padding, so a width of 1366 gives exactly 5464 bytes.
    image_.rowBytes = static_cast<size_t>(width_) * 4;

    // Must follow the geometry set above: attachSharedMemory_ sizes its segment from rowBytes and
    // height_.
    useComposite_ = redirect_();
    attachSharedMemory_();
  }

  ~X11WindowCapture() override {
    xcb_connection_t* c = connection_.get();
    // The requests are only queued until xcb_flush; the local mapping is dropped last, and
    // connection_ closes after this body.
    if (shmAttached_) xcb_shm_detach(c, shmSegment_);
    if (useComposite_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
    if (shmAddress_ != nullptr) shmdt(shmAddress_);
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  std::optional<WindowImage> grab() override {
    xcb_connection_t* c = connection_.get();
    // Both requests go out before either reply is awaited, so the two answers cost one round trip.
    const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(c, window_);
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c, window_);
    XReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    // A broken connection also gives null replies, so it is ruled out before null is taken to mean
    // a missing window.
    checkConnection_();
    // A destroyed, unmapped or resized window gives no picture; the caller keeps its last one.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        geometry->width != width_ || geometry->height != height_) {
      return std::nullopt;
    }
    // The composite pixmap is named afresh each time: a pixmap named before an unmap or a
    // resize keeps showing the window as it was then.
    xcb_drawable_t source = window_;
    xcb_pixmap_t pixmap = 0;
    if (useComposite_) {
      pixmap = xcb_generate_id(c);
      // The window can be unmapped between the check above and this request; the refusal then
      // counts as no picture rather than an error.
      if (xcb_generic_error_t* error =
              xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap))) {
        std::free(error);
        checkConnection_();
        return std::nullopt;
      }
      source = pixmap;
    }
    const bool ok = shmAttached_ ? readShared_(source) : readPlain_(source);
    // Freed whether or not the read succeeded, otherwise each grab would leave a pixmap behind on
    // the server.
    if (pixmap != 0) xcb_free_pixmap(c, pixmap);
    checkConnection_();
    if (!ok) return std::nullopt;
    // Copies the description only; the pixels stay in the shared segment or in plainImage_, which
    // the next grab overwrites or replaces.
    return image_;
  }

 private:
  // Takes ownership of the error and frees it. A null error, as when the connection broke, gives
  // code 0.
  WindowCaptureError takeError_(const char* step, xcb_generic_error_t* error) {
    const uint32_t code = error != nullptr ? error->error_code : 0;
    std::free(error);
    return WindowCaptureError(step, code);
  }

  void checkConnection_() {
    if (const int error = xcb_connection_has_error(connection_.get()); error != 0) {
      throw WindowCaptureError("X display connection", static_cast<uint32_t>(error));
    }
  }

  bool redirect_() {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) return false;
    XReply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
    // Naming a window's pixmap needs Composite 0.2, so 0.1 is refused and grab reads the window
    // directly.
    if (!version || (version->major_version == 0 && version->minor_version < 2)) return false;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    std::free(error);
    return error == nullptr;
  }

  void attachSharedMemory_() {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) return;
    // A 1920 by 1080 window takes 7680 * 1080 = 8294400 bytes.
    const size_t bytes = image_.rowBytes * height_;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    shmSegment_ = xcb_generate_id(c);
    // The last argument, 0, asks for a writable attachment, since the server writes the picture
    // into the segment.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, shmSegment_, id, 0));
    // Marked for removal now: the segment lives while this process and the server have it
    // attached, and vanishes with them.
    shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
      // A display on another machine cannot share memory; GetImage works everywhere.
      std::free(error);
      shmdt(address);
      return;
    }
    // Set only once the server has attached too; until then the destructor has nothing to detach
    // and grab uses readPlain_.
    shmAddress_ = static_cast<uint8_t*>(address);
    shmAttached_ = true;
  }

  bool readShared_(xcb_drawable_t source) {
    xcb_connection_t* c = connection_.get();
    XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, source, 0, 0, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
        nullptr));
    if (!reply) return false;
    image_.pixels = shmAddress_;
    return true;
  }

  bool readPlain_(xcb_drawable_t source) {
    xcb_connection_t* c = connection_.get();
    XReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, 0, 0, static_cast<uint16_t>(width_),
                      static_cast<uint16_t>(height_), ~0u),
        nullptr));
    if (!reply) return false;
    const size_t length = static_cast<size_t>(xcb_get_image_data_length(reply.get()));
    // Readers will walk rowBytes * height_ bytes, so a shorter reply is refused before its pointer
    // is handed out.
    if (length < image_.rowBytes * height_) return false;
    // Keeping the reply keeps its pixels alive; the previous picture's memory is freed here.
    plainImage_ = std::move(reply);
    image_.pixels = xcb_get_image_data(plainImage_.get());
    return true;
  }

  // Declared first so that it is built before, and destroyed after, everything that depends on it.
  XcbConnection connection_;
  xcb_window_t window_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool useComposite_ = false;
  bool shmAttached_ = false;
  xcb_shm_seg_t shmSegment_ = 0;
  uint8_t* shmAddress_ = nullptr;
  XReply<xcb_get_image_reply_t> plainImage_;
  WindowImage image_;
};

}  // namespace

bool IsX11Window(uint32_t window) {
  if (window == 0) return false;
  XcbConnection connection;
  xcb_connection_t* c = connection.get();
  if (c == nullptr) return false;
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
  // On success error is still null, and free accepts that.
  std::free(error);
  return reply != nullptr;
}

std::unique_ptr<WindowCapture> OpenX11WindowCapture(uint32_t window) {
  return std::make_unique<X11WindowCapture>(window);
}

}  // namespace tw::platform
