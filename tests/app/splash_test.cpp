/*
 * Covers the splash without drawing it: the layout computed from content and window size, the
 * status line text, the search for the picture, lenient text decoding and the life of the window.
 * Layout and search tests pass plain values in and compare what comes back. Window tests inject a
 * factory whose fake popup writes into a log, so creation, repaints and destruction can be
 * counted. Two tests cover the case in which no popup can be made, where calls must still be
 * harmless.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/splash_layout.h"
#include "app/splash_window.h"
#include "support/fake_splash_popup.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Detail and hook status stay empty, so their lines are hidden unless a test fills them. The tick
// count matters just for the marquee.
SplashContent Progress(int32_t index, int32_t total, bool indeterminate, int32_t ticks = 0) {
  SplashContent c;
  c.title = "Tarnwick 0.3.869 Beta";
  c.status = "Scanning plugins...";
  c.scanIndex = index;
  c.scanTotal = total;
  c.indeterminate = indeterminate;
  c.tickCount = ticks;
  return c;
}

TEST(SplashLayoutTest, PlacesTextsAndBarInTheWindow) {
  SplashContent c = Progress(0, 0, true);
  c.detail = "Reverb.vst3";
  const SplashLayout layout = ComputeSplashLayout(c, 512, 384);
  ASSERT_TRUE(layout.paint);
  // Rectangles are left, top, right, bottom. The title keeps 14 pixels free on both sides (512 -
  // 498), the bar 12 (512 - 500).
  EXPECT_EQ(layout.title.rect, (SplashRect{14, 12, 498, 48}));
  EXPECT_EQ(layout.title.font, SplashFont::Title);
  EXPECT_EQ(layout.title.text, "Tarnwick 0.3.869 Beta");
  EXPECT_FALSE(layout.hookStatus.visible);
  EXPECT_TRUE(layout.detail.visible);
  EXPECT_EQ(layout.detail.rect, (SplashRect{12, 328, 500, 348}));
  EXPECT_EQ(layout.status.rect, (SplashRect{12, 348, 500, 366}));
  EXPECT_EQ(layout.status.text, "Scanning plugins...");
  EXPECT_EQ(layout.barOutline, (SplashRect{12, 368, 500, 376}));

  // Swaps which optional line has text: the hook status now appears directly under the title, from
  // 48 to 72, and the emptied detail line disappears.
  c.hookStatus = "Loading page";
  c.detail.clear();
  const SplashLayout withHook = ComputeSplashLayout(c, 512, 384);
  EXPECT_TRUE(withHook.hookStatus.visible);
  EXPECT_EQ(withHook.hookStatus.rect, (SplashRect{14, 48, 498, 72}));
  EXPECT_EQ(withHook.hookStatus.font, SplashFont::Small);
  EXPECT_FALSE(withHook.detail.visible);
}

// The inner bar runs from 13 to 499, one pixel inside the outline. Determinate fill is inner width
// times index over total, rounded down: 486 * 3 / 10 = 145. The marquee offset is 7 * tick modulo
// 405: tick 57 gives 399, so the block spans 412 to 493, and tick 58 gives 406, which wraps to 1
// and starts at 14.
TEST(SplashLayoutTest, ProgressBarFill) {
  // Inner width 486 at 512 pixels; the marquee block is 81 wide and travels 405.
  struct Case {
    const char* name;
    SplashContent content;
    bool visible;
    int left;
    int right;
  } cases[] = {
      {"item 3 of 10 fills 30 percent", Progress(3, 10, false), true, 13, 13 + 145},
      {"last item fills all", Progress(10, 10, false), true, 13, 499},
      {"past the total fills all", Progress(12, 10, false), true, 13, 499},
      {"item 0 fills nothing", Progress(0, 10, false), false, 0, 0},
      {"marquee at tick 0", Progress(0, 0, true, 0), true, 13, 94},
      {"marquee moves 7 per tick", Progress(0, 0, true, 1), true, 20, 101},
      {"marquee wraps", Progress(0, 0, true, 58), true, 14, 95},
      {"marquee near the end is cut at the bar", Progress(0, 0, true, 57), true, 13 + 399, 493},
      {"unknown total runs the marquee even when determinate", Progress(4, 0, false, 2), true, 27, 108},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SplashLayout layout = ComputeSplashLayout(c.content, 512, 384);
    // ASSERT ends the whole test at the first wrong row; the trace above tells which row it was.
    ASSERT_EQ(layout.fillVisible, c.visible);
    // A hidden fill has no promised rectangle, so left and right are placeholders in such a row.
    if (!c.visible) continue;
    EXPECT_EQ(layout.fill, (SplashRect{c.left, 369, c.right, 375}));
  }
}

TEST(SplashLayoutTest, DegenerateWindowSizes) {
  EXPECT_FALSE(ComputeSplashLayout(Progress(3, 10, false), 0, 384).paint);
  EXPECT_FALSE(ComputeSplashLayout(Progress(3, 10, false), 512, 0).paint);
  // At width 26 the outline spans 12 to 14, which leaves an inner width of zero and so nothing to
  // fill, even at 3 of 10.
  const SplashLayout narrow = ComputeSplashLayout(Progress(3, 10, false), 26, 40);
  EXPECT_TRUE(narrow.paint);
  EXPECT_FALSE(narrow.fillVisible);
  // One pixel wider leaves an inner width of 1. A sixth of that rounds down to zero, yet a block
  // one pixel wide is expected, and with no room to travel tick 5 must leave it at 13.
  const SplashLayout narrowMarquee = ComputeSplashLayout(Progress(0, 0, true, 5), 27, 40);
  EXPECT_TRUE(narrowMarquee.fillVisible);
  EXPECT_EQ(narrowMarquee.fill.left, 13);
  EXPECT_EQ(narrowMarquee.fill.right, 14);
}

// A positive total gives index/total, even for index 0. Without one, a positive index stands alone
// in the brackets, and zero or less leaves the text bare.
TEST(SplashLayoutTest, StatusLineCarriesTheProgressNumbers) {
  struct Case {
    int32_t index, total;
    const char* expected;
  } cases[] = {
      {3, 10, "Scanning (3/10)"}, {0, 1, "Scanning (0/1)"}, {5, 0, "Scanning (5)"},
      {5, -1, "Scanning (5)"},    {0, 0, "Scanning"},       {-2, 0, "Scanning"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSplashStatusLine("Scanning", c.index, c.total), c.expected);
  }
}

class SplashImageSearchTest : public ::testing::Test {
 protected:
  // The content is no real picture, which is enough because the search goes by existence. The
  // temporary stream closes at the end of its statement, so the file is complete when the path is
  // returned.
  fs::path Make(const fs::path& base, const fs::path& relative) {
    fs::create_directories((base / relative).parent_path());
    std::ofstream(base / relative) << "png";
    return base / relative;
  }
  test::ScopedTempDir cwd_;
  test::ScopedTempDir exe_;
};

TEST_F(SplashImageSearchTest, NothingAnywhereGivesEmpty) {
  EXPECT_TRUE(FindSplashImagePath(cwd_.path(), exe_.path()).empty());
  EXPECT_TRUE(FindSplashImagePath(fs::path(), fs::path()).empty());
}

// The hit in the working folder lies two levels down and the other at the top, so the base folder
// counts for more than the depth.
TEST_F(SplashImageSearchTest, WorkingFolderWinsOverTheExecutableFolder) {
  const fs::path inCwd = Make(cwd_.path(), "SessionView-mock/dist/splash.png");
  Make(exe_.path(), "splash.png");
  EXPECT_EQ(FindSplashImagePath(cwd_.path(), exe_.path()), inCwd);
}

// Files are added from the weakest place to the strongest and none is removed, so each new one has
// to win over those already there: dist, then web, then the folder itself.
TEST_F(SplashImageSearchTest, SubfoldersAreSearchedInOrder) {
  const fs::path dist = Make(exe_.path(), "dist/splash.png");
  EXPECT_EQ(FindSplashImagePath(cwd_.path(), exe_.path()), dist);
  const fs::path web = Make(exe_.path(), "web/splash.png");
  EXPECT_EQ(FindSplashImagePath(cwd_.path(), exe_.path()), web);
  const fs::path top = Make(exe_.path(), "splash.png");
  EXPECT_EQ(FindSplashImagePath(cwd_.path(), exe_.path()), top);
  // A folder of that name counts as found, like a file.
  fs::create_directories(cwd_.path() / "dist" / "splash.png");
  EXPECT_EQ(FindSplashImagePath(cwd_.path(), exe_.path()), cwd_.path() / "dist" / "splash.png");
}

TEST(Utf8ToWideLenientTest, DecodesOrWidensEveryByte) {
  EXPECT_EQ(Utf8ToWideLenient(""), u"");
  EXPECT_EQ(Utf8ToWideLenient("Tarnwick 0.3.869 Beta"), u"Tarnwick 0.3.869 Beta");
  EXPECT_EQ(Utf8ToWideLenient("Informaci\xC3\xB3n \xE2\x82\xAC"), u"Información €");
  // E9 opens a three-byte sequence, but an exclamation mark follows. The byte is then widened to
  // the code unit of the same value instead of being dropped or replaced.
  EXPECT_EQ(Utf8ToWideLenient("Caf\xE9!"), (std::u16string{u'C', u'a', u'f', char16_t(0xE9), u'!'}));
  // A sequence cut off by the end of the text is widened in the same way.
  EXPECT_EQ(Utf8ToWideLenient("\xC3"), (std::u16string{char16_t(0xC3)}));
}

// The default constructor uses the real popup. Both variables are removed because GTK can reach a
// display through X11 or Wayland, and either one would let the popup appear.
TEST(SplashWindowNoDisplayTest, RealPopupIsNotMadeWithoutADisplay) {
  test::ScopedEnv noX("DISPLAY", std::nullopt);
  test::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  SplashWindow splash;
  splash.create();
  EXPECT_FALSE(splash.exists());
  splash.setProgress("Starting...", "", 0, 0, true);
  splash.release();
}

// Only the splash's own behaviour: the popup is a recording fake.
class SplashWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { splash_.title = "Tarnwick 0.3.869 Beta"; }
  // Declared before the splash, so it is built first and destroyed last; the fake popup writes
  // into it.
  test::FakeSplashPopupLog log_;
  SplashWindow splash_{test::MakeFakeSplashPopupFactory(log_)};
};

// The second create finds a window already there and must not make another.
TEST_F(SplashWindowTest, CreateShowsOneWindowWithTitleAndSize) {
  splash_.create();
  splash_.create();
  EXPECT_TRUE(splash_.exists());
  EXPECT_EQ(log_.created, 1);
  EXPECT_EQ(log_.title, "Tarnwick 0.3.869 Beta");
  EXPECT_EQ(log_.width, 512);
  EXPECT_EQ(log_.height, 384);
}

TEST_F(SplashWindowTest, CloseIsIgnoredUntilAllowed) {
  splash_.create();
  splash_.close();
  EXPECT_TRUE(splash_.exists());
  EXPECT_EQ(log_.destroyed, 0);
  // Permission alone closes nothing; it takes another close call. Once the window is gone, a
  // further close must not destroy it twice.
  splash_.setAllowClose(true);
  EXPECT_TRUE(splash_.exists());
  splash_.close();
  EXPECT_FALSE(splash_.exists());
  EXPECT_EQ(log_.destroyed, 1);
  splash_.close();
  EXPECT_EQ(log_.destroyed, 1);
}

TEST_F(SplashWindowTest, UpdatesRepaintAtOnce) {
  splash_.create();
  splash_.setProgress("Scanning plugins...", "Reverb.vst3", 3, 10, false);
  EXPECT_EQ(log_.repaints, 1);
  // The numbers are added to the status when the layout is computed; the detail text is passed
  // through as it is.
  EXPECT_EQ(splash_.layout(512, 384).status.text, "Scanning plugins... (3/10)");
  EXPECT_EQ(splash_.layout(512, 384).detail.text, "Reverb.vst3");

  // A tick returns the splash to its start-up state: it replaces the scan status, clears the
  // detail and total, and switches to the marquee. Two ticks give two dots and two more repaints,
  // 1 + 2 = 3.
  splash_.progressTick();
  splash_.progressTick();
  EXPECT_EQ(log_.repaints, 3);
  EXPECT_EQ(splash_.progressLine, "Starting..");
  EXPECT_EQ(splash_.tickCount, 2);
  EXPECT_EQ(splash_.status, "Starting..");
  EXPECT_EQ(splash_.detail, "");
  EXPECT_EQ(splash_.scanTotal, 0);
  EXPECT_TRUE(splash_.indeterminate);

  splash_.setHookStatus("Cargando p\xC3\xA1gina");
  EXPECT_EQ(log_.repaints, 4);
  EXPECT_EQ(splash_.hookStatus, "Cargando p\xC3\xA1gina");
  // A byte that is not valid UTF-8 is widened and encoded again, E9 becoming C3 A9, so the stored
  // text is valid UTF-8.
  splash_.setHookStatus("Caf\xE9");
  EXPECT_EQ(splash_.hookStatus, "Caf\xC3\xA9");
  splash_.setHookStatus(nullptr);
  EXPECT_EQ(splash_.hookStatus, "");
}

TEST_F(SplashWindowTest, WindowGoneByItselfIsForgotten) {
  splash_.create();
  ASSERT_TRUE(log_.onDestroyed);
  // Plays the popup's own report that its window has vanished. The splash must drop its popup
  // then, so that later updates repaint nothing and create can make a second one.
  log_.onDestroyed();
  EXPECT_FALSE(splash_.exists());
  splash_.setProgress("Starting...", "", 0, 0, true);
  EXPECT_EQ(log_.repaints, 0);
  splash_.create();
  EXPECT_EQ(log_.created, 2);
}

TEST(SplashWindowNoDisplayTest, WithoutADisplayEverythingIsSkipped) {
  test::FakeSplashPopupLog log;
  SplashWindow splash(test::MakeFakeSplashPopupFactory(log, false));
  splash.create();
  EXPECT_FALSE(splash.exists());
  splash.setProgress("Starting...", "", 0, 0, true);
  splash.progressTick();
  splash.setAllowClose(true);
  splash.close();
  // The text state advances even without a window; only the repaint is skipped.
  EXPECT_EQ(splash.status, "Starting.");
  EXPECT_EQ(log.repaints, 0);
}

}  // namespace
}  // namespace tw
