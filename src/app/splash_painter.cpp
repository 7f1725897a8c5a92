/*
 * Draws a computed SplashLayout back to front: white ground, stretched picture, the four texts,
 * then the progress bar. Positions come from the layout, so nothing is measured here except how
 * much of a text fits its box. Each drawing step that changes the clip or the scale saves and
 * restores the cairo state, so the next one starts again in client pixels.
 */
#include "app/splash_painter.h"

#include <cairo.h>
#include <pango/pangocairo.h>

namespace tw {
namespace {

// The caller owns the result and frees it with pango_font_description_free.
PangoFontDescription* MakeFont(SplashFont font) {
  PangoFontDescription* desc = pango_font_description_new();
  // The designed face first; fontconfig falls back to the system's sans face.
  pango_font_description_set_family(desc, "Segoe UI,Sans");
  const bool title = font == SplashFont::Title;
  pango_font_description_set_weight(desc, title ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_MEDIUM);
  // The sizes are line heights (22 and 15 pixels); the em of a line is about three quarters.
  pango_font_description_set_absolute_size(desc, (title ? 22 : 15) * PANGO_SCALE * 0.75);
  return desc;
}

void DrawText(cairo_t* cr, const SplashTextBox& box) {
  if (!box.visible || box.text.empty()) return;
  const int width = box.rect.right - box.rect.left;
  const int height = box.rect.bottom - box.rect.top;
  if (width <= 0 || height <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, box.rect.left, box.rect.top, width, height);
  cairo_clip(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = MakeFont(box.font);
  pango_layout_set_font_description(layout, desc);
  // Line breaks in the text do not start a new line, which keeps it to one line in its box.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  // Pango only ellipsizes a layout that has a width, given in Pango units rather than pixels.
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout, box.text.c_str(), static_cast<int>(box.text.size()));
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, box.rect.left, box.rect.top);
  pango_cairo_show_layout(cr, layout);
  // The layout took its own copy of the description, so this one can be freed first.
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_restore(cr);
}

}  // namespace

void PaintSplash(cairo_t* cr, const SplashLayout& layout, cairo_surface_t* image) {
  if (!cr || !layout.paint) return;
  cairo_save(cr);
  // Keeps the edges of the bar hard instead of blending them into the background.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  if (image && cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    const int imageWidth = cairo_image_surface_get_width(image);
    const int imageHeight = cairo_image_surface_get_height(image);
    const int width = layout.width;
    const int height = layout.height;
    if (imageWidth > 0 && imageHeight > 0) {
      // The scale holds for the picture alone; without this inner save it would also stretch the
      // texts and the bar. A 1024 x 768 picture in a 512 x 384 window is scaled by 0.5 both ways.
      cairo_save(cr);
      cairo_scale(cr, static_cast<double>(width) / imageWidth, static_cast<double>(height) / imageHeight);
      cairo_set_source_surface(cr, image, 0, 0);
      // The filter belongs to the pattern that cairo_set_source_surface has just made, so it has
      // to be set after that call.
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
      cairo_paint(cr);
      cairo_restore(cr);
    }
  }

  DrawText(cr, layout.title);
  DrawText(cr, layout.hookStatus);
  DrawText(cr, layout.detail);
  DrawText(cr, layout.status);

  // One-pixel black outline around a white inside, as a default pen and brush would draw it.
  const SplashRect& bar = layout.barOutline;
  if (bar.right > bar.left && bar.bottom > bar.top) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, bar.left, bar.top, bar.right - bar.left, bar.bottom - bar.top);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    // A stroke is centred on its path, so the half-pixel inset puts the one-pixel line on whole
    // pixels inside the rectangle. An outline from 12 to 500 has its path at 12.5 and 499.5 and
    // covers columns 12 and 499.
    cairo_rectangle(cr, bar.left + 0.5, bar.top + 0.5, bar.right - bar.left - 1, bar.bottom - bar.top - 1);
    cairo_stroke(cr);
  }
  if (layout.fillVisible) {
    const SplashRect& fill = layout.fill;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, fill.left, fill.top, fill.right - fill.left, fill.bottom - fill.top);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace tw
