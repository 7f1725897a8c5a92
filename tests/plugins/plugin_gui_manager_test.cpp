// The editor manager against a scripted window and a manual UI clock: open attempts and their
// delays, visibility confirmation, reuse, close and destroy, sizes, cascade placement, modal
// suppression and shutdown. Every window and plug-in call of the fakes asks the registry a
// question, so a call made while the registry mutex is held hangs the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

// The UI thread on a manual clock: posted work and delayed calls run only when the test moves
// time; the calling thread counts as the UI thread unless a test says otherwise.
class ManualUi {
 public:
  // The hooks capture nothing and find the clock through Current(), so one instance at a time can
  // exist, and it must be set before the hooks are published.
  ManualUi() {
    Current() = this;
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return Current()->onUiThread; };
    hooks.dispatcherPost = [](std::function<void()> fn) { Current()->add(0, std::move(fn)); };
    hooks.schedulerSchedule = [](int delayMs, std::function<void()> fn) {
      // A scheduled call waits at least 1 ms, so advance(0) runs posted work but never a scheduled
      // call.
      Current()->add(std::max(delayMs, 1), std::move(fn));
    };
    hooks.flushPendingUi = [] { ++Current()->flushes; };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
  }
  // The hooks go first because each of them dereferences Current().
  ~ManualUi() {
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    Current() = nullptr;
  }
  // Runs everything due within `ms`, in time order, moving the clock to each call.
  void advance(int64_t ms) {
    // The end is fixed up front, but the queue is searched again after each call. Work added by a
    // callback therefore runs in the same advance if it falls due in time, which lets one
    // advance(20000) play a whole chain of retries.
    const int64_t end = now + ms;
    for (;;) {
      auto due = std::min_element(calls_.begin(), calls_.end(), [](const Call& a, const Call& b) {
        // Calls due at the same moment run in the order they were added.
        return a.due != b.due ? a.due < b.due : a.serial < b.serial;
      });
      if (due == calls_.end() || due->due > end) break;
      now = std::max(now, due->due);
      // The function is moved out and its entry erased before it runs, because it may add calls,
      // and growing the vector would invalidate the iterator.
      auto fn = std::move(due->fn);
      calls_.erase(due);
      fn();
    }
    now = end;
  }
  size_t pending() const { return calls_.size(); }

  int64_t now = 0;
  bool onUiThread = true;
  int flushes = 0;

 private:
  struct Call {
    int64_t due;
    uint64_t serial;
    std::function<void()> fn;
  };
  void add(int delay, std::function<void()> fn) { calls_.push_back({now + delay, serial_++, std::move(fn)}); }
  static ManualUi*& Current() {
    static ManualUi* current = nullptr;
    return current;
  }
  std::vector<Call> calls_;
  uint64_t serial_ = 0;
};

// Asks the registry something; hangs when the registry mutex is held by the caller.
void TouchRegistry(PluginFactory* holder) {
  PluginGuiManager::instance().hasEditorWindow(holder);
  PluginGuiManager::instance().isEditorOpen(holder);
}

// Lives outside the windows, which delete themselves, so a test can still read the operations and
// counts afterwards. ownerCurrent and mainOrigin are answers the test scripts, not records.
struct HostLog {
  std::vector<std::string> ops;
  int alive = 0;
  int created = 0;
  bool ownerCurrent = true;
  bool mainOrigin = true;
  std::vector<std::pair<int, int>> moves;
};

class FakeHost final : public IPluginEditorHost {
 public:
  FakeHost(HostLog& log, PluginFactory* probe) : log_(log), probe_(probe) {
    ++log_.alive;
    ++log_.created;
  }
  ~FakeHost() override {
    --log_.alive;
    // The resize state is shared and may outlive the window, so whoever still holds it must find
    // no target and a changed generation.
    resize_->target.store(nullptr);
    resize_->generation.fetch_add(1);
  }
  bool isOwnerCurrent() override { return op("isOwnerCurrent"), log_.ownerCurrent; }
  void setTitle(const std::string& t) override { op("title " + t); }
  void attachPlugin(IPlugin* p) override {
    op(p ? "attach" : "detach");
    resize_->target.store(p);
    resize_->generation.fetch_add(1);
  }
  void setAllowResize(bool) override {}
  // While suppressed, the window stays as it is but the requested visibility is still reported.
  // This is how a suppressed editor can go on counting as open.
  void setVisible(bool show) override {
    op(show ? "show" : "hide");
    if (suppressed) {
      report(show);
      return;
    }
    visible = show;
    report(show);
  }
  void setSuppressed(bool s) override {
    op(s ? "suppress" : "unsuppress");
    suppressed = s;
  }
  void bringToTopNoActivate() override { op("toTop"); }
  void activate() override { op("activate"); }
  void moveTo(int x, int y) override { log_.moves.emplace_back(x, y); }
  void refreshPanelStyle() override {}
  EditorHostRecord getEditorHostRecord() override { return EditorHostRecord{1, this}; }
  std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() override { return resize_; }
  void getClientSize(int& w, int& h) override {
    w = width;
    h = height;
  }
  void setClientSize(int w, int h) override {
    op("size " + std::to_string(w) + "x" + std::to_string(h));
    width = w;
    height = h;
  }
  void resendSize() override { op("resend"); }
  void layoutPanel() override { op("layout"); }
  // The order matters: hidden is reported while the window still exists, then the close callback
  // runs from a local so that it survives changes to the member, and the object is deleted last.
  // Nothing may use the host after this call.
  void destroy() override {
    op("destroy");
    report(false);
    auto closed = std::move(onClosed_);
    if (closed) closed();
    delete this;
  }
  void setVisibilityCallback(std::function<void(bool)> cb) override { onVisible_ = std::move(cb); }
  void setCloseCallback(std::function<void()> cb) override { onClosed_ = std::move(cb); }

  bool visible = false;
  bool suppressed = false;
  int width = 800;
  int height = 600;

 private:
  void op(const std::string& name) {
    // Asking before logging makes every logged operation a check that the caller does not hold the
    // registry mutex.
    TouchRegistry(probe_);
    log_.ops.push_back(name);
  }
  void report(bool v) {
    // Only changes are passed on. The state starts as hidden, so destroying a window that was
    // never shown reports nothing.
    if (v == reported_) return;
    reported_ = v;
    if (onVisible_) onVisible_(v);
  }
  HostLog& log_;
  PluginFactory* probe_;
  std::shared_ptr<PluginEditorDeferredResizeState> resize_ = std::make_shared<PluginEditorDeferredResizeState>();
  std::function<void(bool)> onVisible_;
  std::function<void()> onClosed_;
  bool reported_ = false;
};

// An editor that appears on its `showsOn`-th Show (never for 0), with the times of its calls.
class EditorPlugin : public test::StubPlugin {
 public:
  EditorPlugin(PluginFactory* owner, ManualUi& ui, int showsOn)
      : StubPlugin(owner, 48000, 64, "Editor", "/plugins/editor.vst3"), ui_(ui), showsOn_(showsOn) {}
  bool isEditorShown() override {
    TouchRegistry(getOwner());
    return shown;
  }
  void Show() override {
    TouchRegistry(getOwner());
    showTimes.push_back(ui_.now);
    // With showsOn 2 the first Show leaves the editor hidden and the second, when two times are
    // recorded, makes it appear.
    if (showsOn_ > 0 && static_cast<int>(showTimes.size()) >= showsOn_) shown = true;
  }
  void Hide() override {
    TouchRegistry(getOwner());
    ++hides;
    shown = false;
  }

  bool shown = false;
  int hides = 0;
  std::vector<int64_t> showTimes;

 private:
  ManualUi& ui_;
  int showsOn_;
};

class PluginGuiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginEditorHostProvider provider;
    provider.create = [this](const std::string&, int w, int h) -> IPluginEditorHost* {
      if (failCreate) return nullptr;
      // The host is not owned by the fixture: it lives until destroy() is called on it, and
      // lastCreated dangles from then on.
      auto* host = new FakeHost(hosts, &probe);
      lastCreated = host;
      lastSize = {w, h};
      return host;
    };
    provider.mainWindowOrigin = [this](int& x, int& y) {
      x = 100;
      y = 200;
      return hosts.mainOrigin;
    };
    InstallPluginEditorHostProvider(provider);
  }
  void TearDown() override {
    // The manager and the suppression state are shared by all tests, so everything is undone here.
    // The thread flag comes first, because off the UI thread the suppression and close calls do
    // nothing; the provider is removed only after the windows are closed.
    ui.onUiThread = true;
    ClearSpaModalPluginEditorSuppression();
    while (GetPluginEditorModalSuppressionDepth() > 0) PopPluginEditorModalSuppression();
    CloseAllPluginEditorWindowsForShutdown();
    InstallPluginEditorHostProvider({});
  }
  std::shared_ptr<EditorPlugin> occupy(PluginFactory& holder, int showsOn) {
    auto p = std::make_shared<EditorPlugin>(&holder, ui, showsOn);
    holder.adoptPlugin(std::shared_ptr<IPlugin>(p));
    return p;
  }
  PluginGuiManager& gui() { return PluginGuiManager::instance(); }

  // Declaration order counts. env needs the path from dir, and the two holders come after ui and
  // hosts so that they are destroyed while the hooks are still published.
  test::ScopedTempDir dir;
  test::ScopedEnv env{"LOCALAPPDATA", dir.path().string()};
  ManualUi ui;
  HostLog hosts;
  // A holder with no plug-in, used only as the key for the questions the fake windows ask the
  // registry.
  PluginFactory probe;
  PluginFactory holder;
  FakeHost* lastCreated = nullptr;
  std::pair<int, int> lastSize{0, 0};
  bool failCreate = false;
};

TEST_F(PluginGuiManagerTest, AnEditorThatNeverAppearsIsRetriedOnTheTableThenItsWindowGoes) {
  auto p = occupy(holder, 0);
  test::LogCapture log;
  gui().openEditor(p.get());
  EXPECT_EQ(lastSize, (std::pair<int, int>{800, 600}));
  ASSERT_TRUE(gui().hasEditorWindow(&holder));
  EXPECT_TRUE(holder.editorAttached.load());
  EXPECT_EQ(p->getEditorHostRecord().valid, 1);
  ui.advance(20000);
  // The first attempt is made inside openEditor at 0. The retries follow after gaps of 120, 400,
  // 1000, 2200 and 4200 ms, and when the sixth attempt has failed too, the window is destroyed and
  // the plug-in's host record cleared.
  EXPECT_EQ(p->showTimes, (std::vector<int64_t>{0, 120, 520, 1520, 3720, 7920}));
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_FALSE(holder.editorAttached.load());
  EXPECT_EQ(hosts.alive, 0);
  EXPECT_EQ(p->getEditorHostRecord().valid, 0);
  EXPECT_NE(log.Finish().find("[PLUGIN][GUI] open failed after retries factory="), std::string::npos);
}

TEST_F(PluginGuiManagerTest, AnOpenedEditorIsConfirmedVisibleAndInFront) {
  auto p = occupy(holder, 2);
  gui().openEditor(p.get());
  EXPECT_FALSE(gui().isEditorOpen(&holder));
  ui.advance(120);
  EXPECT_TRUE(gui().isEditorOpen(&holder));
  hosts.ops.clear();
  // The editor appeared at 120, on its second Show. The three confirmations have come by 40, 220
  // and 720 ms after that; the first one activates the window, the later ones only raise it
  // without taking the focus.
  ui.advance(40);
  EXPECT_EQ(hosts.ops, (std::vector<std::string>{"show", "activate"}));
  ui.advance(180);
  ui.advance(500);
  EXPECT_EQ(hosts.ops, (std::vector<std::string>{"show", "activate", "show", "toTop", "show", "toTop"}));
  ui.advance(5000);
  EXPECT_EQ(hosts.ops.size(), 6u) << "three confirmations only";
  EXPECT_EQ(p->showTimes.size(), 2u);
}

TEST_F(PluginGuiManagerTest, OpeningAgainReusesTheWindowAndRestartsTheAttempts) {
  auto p = occupy(holder, 0);
  gui().openEditor(p.get());
  ui.advance(1000);  // attempts at 0, 120, 520
  gui().openEditor(p.get());
  // The clock goes from 1000 to 1125, just enough for the new immediate attempt and its first
  // retry at 1000 + 120.
  ui.advance(125);
  EXPECT_EQ(hosts.created, 1);
  EXPECT_EQ(p->showTimes, (std::vector<int64_t>{0, 120, 520, 1000, 1120})) << "old retries dropped, new from 0";
}

TEST_F(PluginGuiManagerTest, OnlyTheHoldersCurrentPluginOpensAndOffTheUiThreadItIsPosted) {
  // It names the holder as its owner, but the slot holds p, so naming the owner is not enough to
  // get a window.
  auto stale = std::make_shared<EditorPlugin>(&holder, ui, 1);
  auto p = occupy(holder, 1);
  gui().openEditor(stale.get());
  gui().openEditor(nullptr);
  EXPECT_EQ(hosts.created, 0);

  ui.onUiThread = false;
  gui().openEditor(p.get());
  EXPECT_EQ(hosts.created, 0);
  ui.onUiThread = true;
  ui.advance(0);
  EXPECT_EQ(hosts.created, 1);
  EXPECT_TRUE(gui().isEditorOpen(&holder));
}

TEST_F(PluginGuiManagerTest, AFailedWindowCreationOpensNothing) {
  failCreate = true;
  auto p = occupy(holder, 1);
  gui().openEditor(p.get());
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_TRUE(p->showTimes.empty());
}

TEST_F(PluginGuiManagerTest, AWindowOfARecreatedMainWindowIsReplaced) {
  auto p = occupy(holder, 1);
  gui().openEditor(p.get());
  FakeHost* first = lastCreated;
  // Makes the existing window report that its main window is no longer the current one, so the
  // second open must build a new window instead of reusing it.
  hosts.ownerCurrent = false;
  gui().openEditor(p.get());
  EXPECT_EQ(hosts.created, 2);
  EXPECT_NE(lastCreated, first);
  EXPECT_EQ(hosts.alive, 1);
  // The plug-in's editor has to be hidden before the window it was attached to goes away.
  EXPECT_GE(p->hides, 1);
  EXPECT_TRUE(gui().hasEditorWindow(&holder));
}

TEST_F(PluginGuiManagerTest, NewWindowsCascadeInTenSteps) {
  std::vector<std::unique_ptr<PluginFactory>> holders;
  std::vector<std::shared_ptr<EditorPlugin>> plugins;
  for (int i = 0; i < 11; ++i) {
    holders.push_back(std::make_unique<PluginFactory>());
    plugins.push_back(occupy(*holders.back(), 1));
    gui().openEditor(plugins.back().get());
  }
  ASSERT_EQ(hosts.moves.size(), 11u);
  // The cascade position carries over from windows opened by earlier tests, so the starting step
  // is worked out from the first move. With a first step of 3, the window at i = 7 gets (3 + 7) %
  // 10 = 0 and lands on 160, 260 again. The base is the main window's origin plus 60 both ways.
  const int first = (hosts.moves[0].first - 160) / 24;
  for (int i = 0; i < 11; ++i) {
    const int step = 24 * ((first + i) % 10);
    EXPECT_EQ(hosts.moves[static_cast<size_t>(i)], (std::pair<int, int>{160 + step, 260 + step})) << i;
  }
  hosts.mainOrigin = false;
  PluginFactory unplaced;
  auto p = occupy(unplaced, 1);
  gui().openEditor(p.get());
  EXPECT_EQ(hosts.moves.size(), 11u) << "without the main window's origin the window stays put";
  // The holders and plug-ins are locals that die before TearDown, so their windows must be closed
  // here.
  CloseAllPluginEditorWindowsForShutdown();
}

TEST_F(PluginGuiManagerTest, ResizeChangesOnlyRealSizes) {
  auto p = occupy(holder, 1);
  gui().openEditor(p.get());
  // The cases build on each other, as an applied size becomes the next one to compare with. From
  // 800x600 a difference of 2 is ignored and 3 is applied; a zero or negative side is refused even
  // though the other side differs.
  struct Case {
    int w, h;
    bool changes;
  } cases[] = {{800, 600, false}, {802, 598, false}, {803, 600, true}, {0, 500, false}, {500, -1, false},
               {640, 480, true}};
  for (const Case& c : cases) {
    hosts.ops.clear();
    gui().resizeEditorWindow(&holder, c.w, c.h);
    const bool changed = !hosts.ops.empty();
    EXPECT_EQ(changed, c.changes) << c.w << "x" << c.h;
    if (c.changes) {
      EXPECT_EQ(hosts.ops, (std::vector<std::string>{"size " + std::to_string(c.w) + "x" + std::to_string(c.h),
                                                     "resend"}));
    }
  }
  hosts.ops.clear();
  gui().layoutEditorWindow(&holder);
  EXPECT_EQ(hosts.ops, std::vector<std::string>{"layout"});
}

TEST_F(PluginGuiManagerTest, RetainedCloseKeepsTheWindowAndDestroyForgetsIt) {
  auto p = occupy(holder, 1);
  gui().openEditor(p.get());
  ASSERT_TRUE(gui().isEditorOpen(&holder));
  hosts.ops.clear();
  // Closing detaches the plug-in before hiding the window and keeps the window for the next open,
  // so afterwards the holder has a window but no open editor.
  gui().closeEditor(p.get());
  EXPECT_EQ(hosts.ops, (std::vector<std::string>{"detach", "hide"}));
  EXPECT_FALSE(p->shown);
  EXPECT_EQ(p->getEditorHostRecord().valid, 0);
  EXPECT_FALSE(gui().isEditorOpen(&holder));
  EXPECT_TRUE(gui().hasEditorWindow(&holder));

  ui.onUiThread = false;
  gui().destroyEditorWindow(&holder);
  EXPECT_EQ(hosts.alive, 1) << "posted to the UI thread";
  ui.onUiThread = true;
  ui.advance(0);
  EXPECT_EQ(hosts.alive, 0);
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_FALSE(holder.editorAttached.load());
}

TEST_F(PluginGuiManagerTest, ForgettingAndTheWindowsOwnDestructionEraseTheEntry) {
  auto p = occupy(holder, 1);
  gui().openEditor(p.get());
  gui().forgetEditorWindow(&holder);
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_EQ(hosts.alive, 1) << "forgetting touches no window";
  FakeHost* orphan = lastCreated;
  EXPECT_EQ(orphan->getDeferredResizeState()->target.load(), nullptr);
  // With its entry forgotten, the manager no longer reaches this window, so the test has to
  // destroy it.
  orphan->destroy();

  gui().openEditor(p.get());
  ASSERT_TRUE(gui().hasEditorWindow(&holder));
  // Destroyed from outside, the window can tell the manager only through its callbacks, and those
  // must erase the entry.
  lastCreated->destroy();  // the main window took it down
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_FALSE(gui().isEditorOpen(&holder));
}

TEST_F(PluginGuiManagerTest, APageSurfaceHidesEditorsUntilItGoes) {
  auto p = occupy(holder, 1);
  SetSpaModalPluginEditorSuppression("topbar", true);
  gui().openEditor(p.get());
  EXPECT_TRUE(lastCreated->suppressed) << "hidden right after its successful open";
  EXPECT_TRUE(gui().isEditorOpen(&holder)) << "a suppressed editor still counts as open";
  SetSpaModalPluginEditorSuppression("dialog", false);
  SetSpaModalPluginEditorSuppression("topbar", false);
  EXPECT_FALSE(lastCreated->suppressed);

  SetSpaModalPluginEditorSuppression("dialog", true);
  EXPECT_FALSE(lastCreated->suppressed) << "only app and topbar count";
  // A pop without a matching push must leave the depth at 0; a negative depth would swallow the
  // next push.
  PopPluginEditorModalSuppression();
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
  PushPluginEditorModalSuppression();
  // Pushes nest: after two of them the first pop still leaves the editors hidden, and only the
  // second shows them again.
  PushPluginEditorModalSuppression();
  EXPECT_TRUE(lastCreated->suppressed);
  PopPluginEditorModalSuppression();
  EXPECT_TRUE(lastCreated->suppressed);
  PopPluginEditorModalSuppression();
  EXPECT_FALSE(lastCreated->suppressed);

  ui.onUiThread = false;
  PushPluginEditorModalSuppression();
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0) << "off the UI thread nothing";
}

TEST_F(PluginGuiManagerTest, ShutdownClosesEveryWindowOnTheUiThreadOnly) {
  PluginFactory second;
  auto a = occupy(holder, 1);
  auto b = occupy(second, 1);
  gui().openEditor(a.get());
  gui().openEditor(b.get());
  test::LogCapture log;
  ui.onUiThread = false;
  CloseAllPluginEditorWindowsForShutdown();
  // Off the UI thread the shutdown only logs that it was skipped. It does not post the work, so
  // both windows are still there.
  EXPECT_EQ(hosts.alive, 2);
  ui.onUiThread = true;
  CloseAllPluginEditorWindowsForShutdown();
  EXPECT_EQ(hosts.alive, 0);
  EXPECT_FALSE(a->shown);
  EXPECT_FALSE(b->shown);
  EXPECT_FALSE(gui().hasEditorWindow(&holder));
  EXPECT_FALSE(gui().hasEditorWindow(&second));
  EXPECT_EQ(ui.flushes, 1);
  // Well past the last retry at 7920 ms and the last confirmation, so any call left over from the
  // closed windows would have run by now.
  ui.advance(10000);
  EXPECT_EQ(a->showTimes.size(), 1u) << "no confirmation or retry acts on a closed window";
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[SHUTDOWN][PLUGIN-GUI] close-all skipped: not UI thread"), std::string::npos);
  EXPECT_NE(text.find("[SHUTDOWN][PLUGIN-GUI] closing hosts=2"), std::string::npos);
}

}  // namespace
}  // namespace tw
