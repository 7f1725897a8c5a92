// The VST2 editor opened as a child of a bare X11 parent window under Xvfb: the fake plug-in's
// editor calls, and the real equaliser's and compressor's editors opening and closing.
#include <X11/Xlib.h>

#include <thread>

#include "platform/display.h"
#include "plugin_hosts/vst2/vst2_test_fixture.h"

namespace tw::test {
namespace {

using namespace vst2;

// Opens VST2 editors inside a bare X11 window and checks what the plug-in, the window tree and the
// editor manager see of it. SetUp makes the parent window, load() builds a plug-in and gives it
// that window and a slot as its owner, and the tests then drive Show, OnEditorIdle and Hide. The
// fake plug-in is judged by the calls it records, the real editors by the child windows found
// under the parent. The plug-in has to go before the window and the display connection, the order
// TearDown keeps.
class Vst2EditorTest : public Vst2Fixture {
 protected:
  void SetUp() override {
    Vst2Fixture::SetUp();
    ASSERT_TRUE(platform::InitDisplay()) << "needs a display (xvfb-run)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display_, parent_);
    XSync(display_, False);
  }
  void TearDown() override {
    p_.reset();
    // Still null when SetUp stopped at its display check, because TearDown runs even then.
    if (display_) {
      XDestroyWindow(display_, parent_);
      XCloseDisplay(display_);
    }
    Vst2Fixture::TearDown();
  }
  void load(const std::string& path = FakeVst2::path()) {
    p_ = make(48000, 64, path);
    ASSERT_TRUE(p_->isLoaded());
    p_->setEditorHostRecord(EditorHostRecord{1, reinterpret_cast<void*>(static_cast<uintptr_t>(parent_))});
    p_->setOwner(&slot_);
  }
  // Counts the direct children of the parent window, after a sync so that requests still buffered
  // on this connection are handled first. A failed query counts as 0, and the list Xlib allocates
  // is freed here.
  size_t children() {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, parent_, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    return n;
  }
  // Editor idle as the editor window's timer gives it, for a while.
  void idle(int times) {
    for (int i = 0; i < times; ++i) {
      p_->OnEditorIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Display* display_ = nullptr;
  Window parent_ = 0;
  PluginFactory slot_;
  std::unique_ptr<Vst2Plugin> p_;
};

// Records the resizes the editor manager is asked for.
class ResizeRecordingGui : public RecordingGuiManager {
 public:
  bool hasEditorWindow(PluginFactory*) override { return true; }
  void resizeEditorWindow(PluginFactory*, int width, int height) override {
    calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
  }
};

TEST_F(Vst2EditorTest, ShowOpensTheEditorOnThePanelWindowAndHideClosesIt) {
  ResizeRecordingGui gui;
  PluginGuiManager::install(&gui);
  load();
  LogCapture log;
  p_->Show();
  EXPECT_TRUE(p_->isEditorShown());
  EXPECT_EQ(fake_.c().editOpenWindow.load(), static_cast<intptr_t>(parent_));
  // The window is sized to the panel's client area once the editor is open.
  EXPECT_EQ(gui.calls, std::vector<std::string>{"resize 640x480"});
  // The count serves twice: unchanged, it shows that no opcode was sent, and as an index it names
  // the log entry that the next opcode will fill.
  const int32_t before = fake_.c().opcodeCount.load();
  p_->Show();  // already shown: nothing
  EXPECT_EQ(fake_.c().opcodeCount.load(), before);
  p_->OnEditorIdle();
  EXPECT_EQ(fake_.c().opcodeLog[before].load(), effEditIdle);
  p_->Hide();
  EXPECT_FALSE(p_->isEditorShown());
  EXPECT_EQ(fake_.c().editOpenWindow.load(), 0);
  EXPECT_EQ(p_->getEditorHostRecord().valid, 0);
  const int32_t afterHide = fake_.c().opcodeCount.load();
  p_->OnEditorIdle();  // closed: no idle
  EXPECT_EQ(fake_.c().opcodeCount.load(), afterHide);
  EXPECT_NE(log.Finish().find("Vst2Plugin::Show() calling effEditOpen"), std::string::npos);
  // The plug-in goes while gui is still installed, and the fixture's manager comes back before
  // gui, a local, is destroyed.
  p_.reset();
  PluginGuiManager::install(&gui_);
}

TEST_F(Vst2EditorTest, EditorCallsThatCannotOpenLeaveTheEditorClosed) {
  struct Case {
    const char* what;
    int32_t flags;
    EditorHostRecord host;
    bool owned;
    const char* logged;
  };
  // A valid record with a null window is filled in with the real parent below, so "no owner" fails
  // for its missing owner alone and "plug-in without editor" for its flags.
  const Case cases[] = {
      {"plug-in without editor", effFlagsCanReplacing, {1, nullptr}, true,
       "Vst2Plugin::Show() - Plugin reports no editor; skipping effEditOpen"},
      {"no panel", effFlagsHasEditor, {0, nullptr}, true, ""},
      {"panel window gone", effFlagsHasEditor, {1, reinterpret_cast<void*>(uintptr_t{0x7ffffff})}, true, ""},
      {"no owner", effFlagsHasEditor, {1, nullptr}, false, ""},
  };
  for (const Case& cs : cases) {
    fake_.c().flags.store(cs.flags);
    load();
    EditorHostRecord host = cs.host;
    if (host.valid && !host.window) host.window = reinterpret_cast<void*>(static_cast<uintptr_t>(parent_));
    p_->setEditorHostRecord(host);
    if (!cs.owned) p_->setOwner(nullptr);
    LogCapture log;
    p_->Show();
    EXPECT_FALSE(p_->isEditorShown()) << cs.what;
    EXPECT_EQ(fake_.c().editOpenWindow.load(), 0) << cs.what;
    if (*cs.logged) {
      EXPECT_NE(log.Finish().find(cs.logged), std::string::npos) << cs.what;
    }
    // Processing goes on: the editor path left busy clear.
    Block block(2, 64);
    // A busy plug-in hands back the caller's own array, so a different pointer is enough to show
    // that the block was processed.
    EXPECT_NE(p_->processChunk(block.in(), 2, 2, 64), block.in()) << cs.what;
    p_.reset();
  }
}

TEST_F(Vst2EditorTest, ShowOffTheUiThreadRunsOnTheUiThread) {
  load();
  // The slot adopts a shared pointer, so ownership moves out of p_, and the reset in TearDown then
  // has nothing to release.
  std::shared_ptr<IPlugin> held(std::move(p_));
  slot_.adoptPlugin(std::shared_ptr<IPlugin>(held));
  OnCoreThread([&] { held->Show(); });
  EXPECT_FALSE(held->isEditorShown());
  drain();
  EXPECT_TRUE(held->isEditorShown());
  OnCoreThread([&] { held->Hide(); });
  drain();
  EXPECT_FALSE(held->isEditorShown());
  // Drops the slot's reference, so the plug-in ends with held, while the parent window still
  // exists.
  slot_.takePlugin();
}

TEST_F(Vst2EditorTest, RealEditorsOpenAsChildrenOfThePanelAndClose) {
  const std::string editors[] = {std::string(kSystemVst2Folder) + "/3BandEQ-vst.so",
                                 std::string(kSystemVst2Folder) + "/lsp-plugins/compressor-stereo.so"};
  for (const std::string& path : editors) {
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing; scripts/setup installs it";
    KeepPluginModuleLoaded(path);
    load(path);
    ASSERT_EQ(children(), 0u) << path;
    p_->Show();
    idle(10);
    EXPECT_TRUE(p_->isEditorShown()) << path;
    EXPECT_GE(children(), 1u) << path;
    p_->Hide();
    // A closed editor gets no idle call, so this is just a wait of about 50 ms for its windows to
    // disappear.
    idle(5);
    EXPECT_FALSE(p_->isEditorShown()) << path;
    EXPECT_EQ(children(), 0u) << path;
    p_.reset();
  }
}

}  // namespace
}  // namespace tw::test
