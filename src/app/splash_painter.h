#pragma once
// Paints a laid-out splash with cairo and pango: white background, the optional picture
// stretched over it, black one-line texts cut with an ellipsis, the outlined progress bar.
#include "app/splash_layout.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace tw {

// Paints layout into cr (client pixels from (0, 0)); image may be null. Nothing is painted when
// layout.paint is false. UI thread (any thread for an off-screen surface).
void PaintSplash(cairo_t* cr, const SplashLayout& layout, cairo_surface_t* image);

}  // namespace tw
