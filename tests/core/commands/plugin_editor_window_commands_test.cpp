// The editor window requests of the core (auto-open after a load, the window toggle, eject)
// carried out by the real editor manager on the UI thread, with a scripted window.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/ui_dispatch.h"
#include "bus/core_command.h"
#include "core/plugin_command_fixture.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_gui_manager.h"
#include "support/stub_editor_host.h"

namespace tw {
namespace {

// The two counters tell a kept window from a replaced one: created only grows, while alive falls
// when a window is destroyed. After a close and a reopen, created 1 with alive 1 means the same
// window came back.
struct Windows {
  int alive = 0;
  int created = 0;
};

// Writes to the fixture's counters even from its destructor, so each window must be gone before
// the fixture is.
class ScriptedWindow final : public test::StubEditorHost {
 public:
  explicit ScriptedWindow(Windows& w) : StubEditorHost(100), windows_(w) {
    ++windows_.alive;
    ++windows_.created;
  }
  ~ScriptedWindow() override { --windows_.alive; }

 private:
  Windows& windows_;
};

// An editor that shows at once when asked.
class EditorPlugin : public test::StubPlugin {
 public:
  explicit EditorPlugin(PluginFactory* owner) : StubPlugin(owner, 48000, 64, "Editor", "/plugins/editor.vst3") {
    pluginType = PluginType::VST3;
  }
  bool isEditorShown() override { return shown; }
  void Show() override {
    ++shows;
    // The editor counts as shown only if its host record is already valid when Show runs, so a
    // test that sees shown also proves the window was attached first. The shows counter rises
    // either way.
    shown = getEditorHostRecord().valid == 1;
  }
  void Hide() override { shown = false; }
  bool shown = false;
  int shows = 0;
};

class PluginEditorWindowCommandsTest : public test::PluginCommandFixture {
 protected:
  void SetUp() override {
    PluginCommandFixture::SetUp();
    PluginEditorHostProvider provider;
    provider.create = [this](const std::string&, int, int) -> IPluginEditorHost* {
      // The last pointer is a plain observer and is not cleared when the window is destroyed; read
      // it only while the window is known to be alive.
      last = new ScriptedWindow(windows);
      return last;
    };
    InstallPluginEditorHostProvider(provider);
  }
  void TearDown() override {
    // The close must run on the UI queue, and the pump carries it out before the provider is
    // replaced and the base fixture taken down. The provider captures this fixture, so it must not
    // stay installed after the test.
    PostToUi([] { CloseAllPluginEditorWindowsForShutdown(); });
    ui.pump();
    InstallPluginEditorHostProvider({});
    PluginCommandFixture::TearDown();
  }
  std::shared_ptr<EditorPlugin> place(int32_t trackId, int32_t slot) {
    PluginFactory* h = rig.song().get_track_by_id(trackId)->plugin_slot_holder(slot);
    // The holder gets its track id first, then serves both as the plug-in's owner and as the slot
    // that adopts it. The track must exist, since the lookup is not checked.
    h->setOwner(nullptr, trackId);
    auto p = std::make_shared<EditorPlugin>(h);
    h->adoptPlugin(std::shared_ptr<IPlugin>(p));
    return p;
  }
  // A core pass, then the UI thread runs what the core posted.
  void turn() {
    // One pass and one pump: whatever the UI thread sends back to the core waits for the next
    // turn.
    pass();
    ui.pump();
  }
  std::vector<bool> windowStates() {
    std::vector<bool> out;
    for (const auto* w : test::All<PluginWindowStateChanged>(drained())) out.push_back(w->open != 0);
    return out;
  }

  Windows windows;
  ScriptedWindow* last = nullptr;
};

TEST_F(PluginEditorWindowCommandsTest, AutoOpenIsConfirmedByTheManagersWindow) {
  auto p = place(0, 3);
  core().queuePendingPluginGuiOpen_(0, 3, p);
  core().processPendingPluginGuiOpens_();
  // Discards earlier events, so the later comparison with a single true sees only what follows the
  // open.
  drained();
  ui.pump();
  ASSERT_EQ(windows.created, 1);
  EXPECT_TRUE(p->shown);
  EXPECT_TRUE(holder(0, 3)->isEditorOpen());
  EXPECT_TRUE(holder(0, 3)->editorAttached.load());
  // The window already exists here; this core pass takes in the manager's answer, after which the
  // open is published and the pending entry is gone.
  turn();
  EXPECT_EQ(windowStates(), std::vector<bool>{true});
  EXPECT_TRUE(core().pendingPluginGuiOpens.empty());
}

TEST_F(PluginEditorWindowCommandsTest, ToggleClosesIntoTheKeptWindowAndReopensThere) {
  auto p = place(1, 0);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackTogglePluginWindow{1, 0})));
  turn();
  ASSERT_EQ(windows.created, 1);
  ASSERT_TRUE(last->visible);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackTogglePluginWindow{1, 0})));
  turn();
  EXPECT_FALSE(p->shown);
  EXPECT_FALSE(last->visible);
  EXPECT_FALSE(holder(1, 0)->isEditorOpen());
  EXPECT_EQ(windows.alive, 1) << "closing keeps the window";
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackTogglePluginWindow{1, 0})));
  turn();
  EXPECT_TRUE(p->shown);
  EXPECT_EQ(windows.created, 1) << "reopened in the same window";
  // Three toggles show, hide and show again, which makes two Show calls on one window.
  EXPECT_EQ(p->shows, 2);
}

TEST_F(PluginEditorWindowCommandsTest, EjectingThePluginDestroysItsWindow) {
  auto p = place(0, 1);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackTogglePluginWindow{0, 1})));
  turn();
  ASSERT_EQ(windows.alive, 1);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackEjectPlugin{0, 1})));
  turn();
  EXPECT_EQ(windows.alive, 0);
  // The test's own shared pointer keeps the plug-in alive after the eject, so its state can still
  // be read.
  EXPECT_FALSE(p->shown);
  EXPECT_FALSE(holder(0, 1)->editorAttached.load());
  EXPECT_FALSE(PluginGuiManager::instance().hasEditorWindow(holder(0, 1)));
}

}  // namespace
}  // namespace tw
