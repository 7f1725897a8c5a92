// Drawing tests: the painter on an off-screen surface (fonts come from fontconfig, whose
// process-lifetime caches the leak suppressions of this program cover) and the GTK popup.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include "app/splash_layout.h"
#include "app/splash_painter.h"
#include "app/splash_window.h"

namespace tw {
namespace {

SplashContent Progress(int32_t index, int32_t total, bool indeterminate) {
  SplashContent c;
  c.title = "Tarnwick 0.3.869 Beta";
  c.status = "Scanning plugins...";
  c.scanIndex = index;
  c.scanTotal = total;
  c.indeterminate = indeterminate;
  return c;
}

// Paints into an off-screen surface and checks the pixels that the layout fixes.
class SplashPaintTest : public ::testing::Test {
 protected:
  SplashPaintTest() : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 512, 384)) {}
  ~SplashPaintTest() override { cairo_surface_destroy(surface_); }
  void Paint(const SplashContent& content, cairo_surface_t* image) {
    cairo_t* cr = cairo_create(surface_);
    PaintSplash(cr, ComputeSplashLayout(content, 512, 384), image);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  uint32_t Pixel(int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
  }
  cairo_surface_t* surface_;
};

TEST_F(SplashPaintTest, WhiteWindowBlackBarAndText) {
  SplashContent content = Progress(3, 10, false);
  content.title = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
  Paint(content, nullptr);
  EXPECT_EQ(Pixel(2, 2), 0xFFFFFFu);
  EXPECT_EQ(Pixel(12, 372), 0x000000u);   // left edge of the outline
  EXPECT_EQ(Pixel(499, 372), 0x000000u);  // right edge of the outline
  EXPECT_EQ(Pixel(100, 372), 0x000000u);  // inside the 30 percent fill
  EXPECT_EQ(Pixel(300, 372), 0xFFFFFFu);  // the unfilled part
  EXPECT_EQ(Pixel(300, 380), 0xFFFFFFu);  // below the bar
  // A title too long for its line is cut: nothing is drawn right of its box.
  int darkInTitle = 0;
  for (int x = 14; x < 498; ++x) {
    for (int y = 12; y < 48; ++y) darkInTitle += Pixel(x, y) != 0xFFFFFFu;
  }
  EXPECT_GT(darkInTitle, 0);
  for (int y = 12; y < 48; ++y) EXPECT_EQ(Pixel(505, y), 0xFFFFFFu);
}

TEST_F(SplashPaintTest, PictureIsStretchedOverTheWindow) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 3);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  Paint(Progress(0, 0, true), image);
  EXPECT_EQ(Pixel(2, 2), 0x0000FFu);
  EXPECT_EQ(Pixel(509, 300), 0x0000FFu);
  EXPECT_EQ(Pixel(13, 372), 0x000000u);  // the marquee block is drawn over the picture
  cairo_surface_destroy(image);
}

TEST(SplashPopupDisplayTest, ShowsRepaintsAndClosesThePopup) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  SplashWindow splash;
  splash.title = "Tarnwick 0.3.869 Beta";
  splash.create();
  ASSERT_TRUE(splash.exists());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  splash.setProgress("Scanning plugins...", "Reverb.vst3", 3, 10, false);
  splash.setHookStatus("Loading page");
  splash.progressTick();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  splash.close();
  EXPECT_TRUE(splash.exists());
  splash.setAllowClose(true);
  splash.close();
  EXPECT_FALSE(splash.exists());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace
}  // namespace tw
