/*
 * Puts an undecorated popup window on the primary monitor and fills it by handing a cairo context
 * to the caller's paint callback. The factory builds the object first and its window second, then
 * passes ownership to the caller. Painting is reached by two paths: GTK's draw signal, and a
 * direct repaint that works while the main loop is not running. When the window is destroyed from
 * elsewhere, the widget pointers are cleared, so later repaints and the destructor have nothing
 * left to touch.
 */
#include "platform/splash_popup.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace tw::platform {
namespace {

class GtkSplashPopup final : public SplashPopup {
 public:
  GtkSplashPopup(PaintFunction paint, std::function<void()> onDestroyed)
      : paint_(std::move(paint)), onDestroyed_(std::move(onDestroyed)) {}

  // Handlers are disconnected before the destroy, so deleting the object does not run OnDestroy
  // and onDestroyed_ stays silent. After an outside destroy window_ is already null and nothing
  // happens here.
  ~GtkSplashPopup() override {
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      if (area_) g_signal_handlers_disconnect_by_data(area_, this);
      gtk_widget_destroy(window_);
    }
  }

  bool create(const std::string& title, int width, int height) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    if (!window_) return false;
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_widget_set_size_request(window_, width, height);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);

    GdkRectangle screen{0, 0, width, height};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor; the first one serves then. With no monitor at all,
    // the rectangle keeps the popup's own size and the position becomes 0,0.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_geometry(monitor, &screen);
    const PopupPlacement at = PlaceCentredPopup(screen.x, screen.y, screen.width, screen.height, width, height);
    gtk_window_move(GTK_WINDOW(window_), at.x, at.y);

    area_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkSplashPopup::OnDraw), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkSplashPopup::OnDestroy), this);
    gtk_widget_show_all(window_);
    repaintNow();
    return true;
  }

  void repaintNow() override {
    // Covers a call after the window is gone (area_ is null) and one before the area has a
    // GdkWindow to draw on.
    if (!area_ || !gtk_widget_get_realized(area_)) return;
    GdkWindow* target = gtk_widget_get_window(area_);
    if (!target) return;
    const int width = gtk_widget_get_allocated_width(area_);
    const int height = gtk_widget_get_allocated_height(area_);
    cairo_rectangle_int_t whole{0, 0, width, height};
    cairo_region_t* region = cairo_region_create_rectangle(&whole);
    GdkDrawingContext* context = gdk_window_begin_draw_frame(target, region);
    if (context) {
      if (cairo_t* cr = gdk_drawing_context_get_cairo_context(context)) paint_(cr, width, height);
      gdk_window_end_draw_frame(target, context);
    }
    cairo_region_destroy(region);
    // Sends the buffered drawing to the display server now, since the loop that would otherwise
    // flush it may not run for a while.
    gdk_display_flush(gdk_window_get_display(target));
  }

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* popup = static_cast<GtkSplashPopup*>(self);
    popup->paint_(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* popup = static_cast<GtkSplashPopup*>(self);
    // Cleared before the callback, so a repaintNow() made from inside it returns at once.
    popup->window_ = nullptr;
    popup->area_ = nullptr;
    if (popup->onDestroyed_) popup->onDestroyed_();
  }

  PaintFunction paint_;
  std::function<void()> onDestroyed_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
};

}  // namespace

PopupPlacement PlaceCentredPopup(int screenX, int screenY, int screenWidth, int screenHeight, int width,
                                 int height) {
  // For a 1920 wide screen at x 1920 and a width of 400, x is 1920 + 760 = 2680. On a 300 wide
  // screen the half difference is -50, which max lifts to 0.
  return {screenX + std::max(0, (screenWidth - width) / 2), screenY + std::max(0, (screenHeight - height) / 2)};
}

std::unique_ptr<SplashPopup> CreateGtkSplashPopup(const std::string& title, int width, int height,
                                                  SplashPopup::PaintFunction paint,
                                                  std::function<void()> onDestroyed) {
  if (!gdk_display_get_default()) return nullptr;
  auto popup = std::make_unique<GtkSplashPopup>(std::move(paint), std::move(onDestroyed));
  if (!popup->create(title, width, height)) return nullptr;
  return popup;
}

}  // namespace tw::platform
