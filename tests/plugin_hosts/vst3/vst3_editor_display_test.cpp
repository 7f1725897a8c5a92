// The VST3 editor view embedded in a bare X11 parent window under Xvfb: attach, size echoes,
// the run loop's timer and file descriptor on the GLib loop, and detaching.
#include <X11/Xlib.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/display.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

// Claims an editor window for whatever slot asks and writes resize and layout requests into one
// shared list, so a test can check their order as well as their values.
class EditorGui : public RecordingGuiManager {
 public:
  bool hasEditorWindow(PluginFactory*) override { return true; }
  void resizeEditorWindow(PluginFactory*, int w, int h) override {
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void layoutEditorWindow(PluginFactory*) override { calls.push_back("layout"); }
};

class Vst3EditorTest : public Vst3Fixture {
 protected:
  void SetUp() override {
    Vst3Fixture::SetUp();
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs. That is why display_
    // starts as null and is checked there.
    ASSERT_TRUE(platform::InitDisplay()) << "needs a display (xvfb-run)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display_, parent_);
    // Xlib buffers requests. The round trip makes sure the server knows the parent window before
    // the plug-in uses its id over another connection.
    XSync(display_, False);
    PluginGuiManager::install(&gui_);
  }
  // The plug-in goes first, while its parent window, the display and the installed GUI manager
  // still exist. The manager is then uninstalled because gui_ dies with the fixture.
  void TearDown() override {
    p_.reset();
    PluginGuiManager::install(nullptr);
    if (display_) {
      XDestroyWindow(display_, parent_);
      XCloseDisplay(display_);
    }
    Vst3Fixture::TearDown();
  }
  // Called by each test and not by SetUp, so that a test can first change the bundle's controls,
  // such as the view size or a failure flag.
  void load() {
    p_ = make(48000, 64);
    // The X11 window id travels as the value of the pointer. It is an integer and must not be
    // dereferenced.
    p_->setEditorHostRecord(EditorHostRecord{1, reinterpret_cast<void*>(static_cast<uintptr_t>(parent_))});
    p_->setOwner(&slot_);
  }
  // Runs the GLib default loop for a while.
  static void Pump(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      // FALSE keeps an iteration from blocking when nothing is ready, so the deadline is looked at
      // again. The short sleep afterwards keeps the wait from spinning.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Pumps until `done` holds, at most about half a minute, so a busy machine only makes it slower.
  static bool PumpUntil(const std::function<bool()>& done) {
    // The condition is tested before the first pump, so one that already holds returns without
    // running the loop. 3000 rounds of 10 ms make the limit of about 30 s.
    for (int i = 0; i < 3000 && !done(); ++i) Pump(10);
    return done();
  }
  // Asks the server, not the plug-in, which windows lie directly under the parent, so windows made
  // over other connections count too. The list belongs to the caller and is freed after copying;
  // it is null when there are no children.
  std::vector<Window> children() {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, parent_, &root, &parent, &kids, &n)) {
      out.assign(kids, kids + n);
      if (kids) XFree(kids);
    }
    return out;
  }

  Display* display_ = nullptr;
  Window parent_ = 0;
  EditorGui gui_;
  // Declared before p_ and therefore destroyed after it, since the plug-in is given this slot's
  // address as its owner.
  PluginFactory slot_;
  std::unique_ptr<Vst3Plugin> p_;
};

TEST_F(Vst3EditorTest, ShowEmbedsTheViewAndRunsItsTimerAndDescriptor) {
  load();
  LogCapture log;
  p_->Show();
  ASSERT_TRUE(p_->isEditorShown());
  EXPECT_EQ(c().viewAttachedCalls, 1);
  ASSERT_NE(c().viewWindow, 0u);
  EXPECT_EQ(children(), std::vector<Window>{c().viewWindow});
  // The window is resized to the view's size before the layout is asked for, and each happens
  // once.
  EXPECT_EQ(gui_.calls, (std::vector<std::string>{"resize 400x300", "layout"}));
  EXPECT_GT(c().contentScale, 0.0f);
  EXPECT_TRUE(PumpUntil([&] { return c().timerTicks.load() > 0; })) << "the view's timer runs on the loop";
  // An exposure of the view's window arrives on the plug-in's own connection.
  XClearArea(display_, c().viewWindow, 0, 0, 0, 0, True);
  XSync(display_, False);
  EXPECT_TRUE(PumpUntil([&] { return c().fdEvents.load() > 0; })) << "the view's descriptor is watched";

  // A second Show while the editor is up must not attach the view again; it leaves the count at 1
  // and logs that it was ignored.
  p_->Show();
  EXPECT_EQ(c().viewAttachedCalls, 1);
  EXPECT_NE(log.Finish().find("Show(): ya está mostrándose, ignorando."), std::string::npos);

  p_->Hide();
  EXPECT_FALSE(p_->isEditorShown());
  EXPECT_EQ(c().viewRemovedCalls, 1);
  // The count is taken after Hide, so ticks from the time the view was up do not matter. A timer
  // source left on the loop would raise it during the 60 ms.
  const int ticks = c().timerTicks.load();
  Pump(60);
  EXPECT_EQ(c().timerTicks.load(), ticks) << "the view's timer left the loop with the view";
  XSync(display_, False);
  EXPECT_TRUE(children().empty());
}

TEST_F(Vst3EditorTest, PluginResizeIsEchoedOnceAndSmallChangesAreIgnored) {
  load();
  p_->Show();
  ASSERT_TRUE(p_->isEditorShown());
  // Drops the requests made by Show, leaving those of the plug-in's own resize.
  gui_.calls.clear();
  ASSERT_EQ(bundle_.requestResize(1000, 700), vst3::kResultOk);
  EXPECT_EQ(gui_.calls, std::vector<std::string>{"resize 1000x700"});
  struct Step {
    int w, h;
    int onSizeCalls;
  };
  // The counts are cumulative. The first step is the echo of the plug-in's request and is
  // swallowed. 1003x700 reaches the view; 1001x701 is 2 and 1 pixels away from that and is
  // ignored; 1010x700 is 7 wider and gets through as the second call.
  const Step steps[] = {{1000, 700, 0}, {1003, 700, 1}, {1001, 701, 1}, {1010, 700, 2}};
  for (const Step& s : steps) {
    p_->UpdateWindowSize(s.w, s.h);
    EXPECT_EQ(c().onSizeCalls, s.onSizeCalls) << s.w << "x" << s.h;
  }
  EXPECT_EQ(c().lastOnSizeWidth, 1010);
}

// The controls are zeroed before load. The size asked for is then 640x480, which SetUp gave the
// parent window.
TEST_F(Vst3EditorTest, ViewOfNoSizeTakesTheParentSize) {
  c().viewWidth = 0;
  c().viewHeight = 0;
  load();
  p_->Show();
  EXPECT_EQ(gui_.calls, (std::vector<std::string>{"resize 640x480", "layout"}));
}

TEST_F(Vst3EditorTest, ShowFailuresLeaveNoView) {
  struct Case {
    // A pointer to a data member, so each row names the control field that makes its own step of
    // Show fail.
    int TwTestBundleControl::*flag;
    const char* code;
  };
  const Case cases[] = {
      {&TwTestBundleControl::noView, "code=create_view_failed"},
      {&TwTestBundleControl::failSetFrame, "code=set_frame_failed"},
      {&TwTestBundleControl::failAttached, "code=attach_failed"},
  };
  for (const Case& cs : cases) {
    // The old plug-in is destroyed before the bundle's controls are reset, and the reset clears
    // the previous row's flag. Otherwise an earlier failure would hide the one under test.
    p_.reset();
    bundle_.reset();
    c().*cs.flag = 1;
    load();
    LogCapture log;
    p_->Show();
    EXPECT_FALSE(p_->isEditorShown()) << cs.code;
    EXPECT_NE(log.Finish().find(std::string("[DIAG] PluginUiShowError scope=vst3 ") + cs.code),
              std::string::npos);
    EXPECT_TRUE(children().empty()) << cs.code;
  }
  // A parent that does not exist.
  p_.reset();
  bundle_.reset();
  load();
  // Replaces the record that load has just set. The bad parent is refused before the view is
  // attached, hence the count of 0 below.
  p_->setEditorHostRecord(EditorHostRecord{1, reinterpret_cast<void*>(uintptr_t{0x3fffff})});
  LogCapture log;
  p_->Show();
  EXPECT_NE(log.Finish().find("code=invalid_editor_parent"), std::string::npos);
  EXPECT_EQ(c().viewAttachedCalls, 0);
}

// The view's removed call belongs to the UI thread, so a cleanup elsewhere skips it yet still ends
// the shown state. Joining before the checks makes the plain counters readable here.
TEST_F(Vst3EditorTest, TeardownOffTheUiThreadReleasesTheViewWithoutRemoved) {
  load();
  p_->Show();
  ASSERT_TRUE(p_->isEditorShown());
  std::thread other([&] { p_->cleanup(); });
  other.join();
  EXPECT_EQ(c().viewRemovedCalls, 0);
  EXPECT_FALSE(p_->isEditorShown());
}

TEST_F(Vst3EditorTest, ShowFromAnotherThreadRunsOnTheUiThreadWhileTheSlotHoldsThePlugin) {
  load();
  // Ownership moves to the slot below and leaves p_ null, so the test keeps a raw pointer, valid
  // until shutdownPlugin.
  Vst3Plugin* raw = p_.get();
  // The slot holds this plug-in: the call is posted and runs when the UI thread drains.
  slot_.adoptPlugin(std::shared_ptr<IPlugin>(std::move(p_)));
  // The join comes before the queue is drained, so Show has to return without waiting for the UI
  // thread; waiting would deadlock here.
  std::thread([raw] { raw->Show(); }).join();
  EXPECT_EQ(c().viewAttachedCalls, 0);
  // Exactly one task was posted, and the attach happens inside this drain, on the test's thread.
  EXPECT_EQ(FakeUiThread::get().drain(), 1);
  EXPECT_EQ(c().viewAttachedCalls, 1);
  raw->Hide();
  slot_.shutdownPlugin();
}

}  // namespace
}  // namespace tw::test
