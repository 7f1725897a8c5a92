/*
 * Checks that a popup is centred on a screen, offsets included, and held at the screen's origin
 * when it does not fit.
 */
#include "platform/splash_popup.h"

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

TEST(PlaceCentredPopupTest, CentresOnTheScreenButNeverBeforeItsOrigin) {
  struct Case {
    const char* name;
    int screenX, screenY, screenWidth, screenHeight;
    int x, y;
  } cases[] = {
      {"full hd", 0, 0, 1920, 1080, 704, 348},
      {"second monitor", 1920, 0, 1280, 1024, 1920 + 384, 320},
      {"smaller than the window", 0, 0, 400, 300, 0, 0},
      {"narrow but tall", 0, 0, 500, 800, 0, 208},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For full hd, (1920 - 512) / 2 = 704 and (1080 - 384) / 2 = 348. A width of 400 would give
    // -56, which becomes 0.
    const PopupPlacement at = PlaceCentredPopup(c.screenX, c.screenY, c.screenWidth, c.screenHeight, 512, 384);
    EXPECT_EQ(at.x, c.x);
    EXPECT_EQ(at.y, c.y);
  }
}

}  // namespace
}  // namespace tw::platform
