// A VST2 editor shown through the real editor manager in the GTK editor host window under a
// display: the editor opens on the panel's X11 window and gets its idle from the window's timer
// while open and none after it closed.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/runtime/runtime_context.h"
#include "app/runtime/runtime_ui_hooks.h"
#include "platform/display.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/vst2/vst2_plugin.h"
#include "support/scoped_env.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"
#include "ui/main_shell_window.h"
#include "ui/plugin_editor_host_window.h"

namespace tw {
namespace {

// Runs fn once from the GLib main loop. A GLib callback carries a single pointer, so the function
// is moved to the heap; `drop` is the source's destroy notify and frees it when the source goes
// away, whether or not it ran.
void PostOnLoop(int delayMs, std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  // Both branches use G_PRIORITY_DEFAULT, because an idle source at its usual lower priority could
  // wait behind a busy timer.
  if (delayMs <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, call, drop);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delayMs), run, call, drop);
  }
}

class Vst2EditorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::InitDisplay()) << "needs a display (xvfb-run)";
    // The test holds its own handle on the fake plugin, so control_ stays readable after the
    // plugin under test has been shut down. TearDown closes it last for the same reason.
    fake_ = dlopen(test::Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake_, nullptr);
    control_ = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(fake_, "TwFakeVst2ControlBlock"))();
    reinterpret_cast<void (*)()>(dlsym(fake_, "TwFakeVst2Reset"))();
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    hooks.dispatcherPost = [](std::function<void()> fn) { PostOnLoop(0, std::move(fn)); };
    hooks.schedulerSchedule = [](int delayMs, std::function<void()> fn) { PostOnLoop(delayMs, std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
    ASSERT_TRUE(EnsureMainShellFrameForStartup("VST2 editor test"));
    InstallGtkPluginEditorHostProvider();
  }
  // Order matters: editor windows close while the plugin still exists, and the pumping lets calls
  // already posted to the loop run before the context and hooks are cleared.
  void TearDown() override {
    CloseAllPluginEditorWindowsForShutdown();
    holder_.shutdownPlugin();
    InstallPluginEditorHostProvider({});
    DestroyMainShellWindowForShutdown();
    Pump(20);
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    if (fake_) dlclose(fake_);
  }
  // Returns a non-owning pointer that is good only while holder_ keeps the plugin. The load check
  // is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  Vst2Plugin* load(const std::string& path) {
    auto plugin = std::make_shared<Vst2Plugin>(&holder_, path, EditorHostRecord{}, 48000, 64, 0);
    EXPECT_TRUE(plugin->isLoaded());
    Vst2Plugin* raw = plugin.get();
    holder_.adoptPlugin(std::move(plugin));
    return raw;
  }
  // Turns the loop without blocking for at least the given time; the 2 ms sleep keeps it from
  // spinning when nothing is due.
  static void Pump(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Gives up after 500 rounds of 10 ms, about five seconds, and asks the condition once more at
  // the end.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) Pump(10);
    return done();
  }
  void open(IPlugin* plugin) {
    PluginGuiManager::instance().openEditor(plugin);
    ASSERT_TRUE(PumpUntil([&] { return PluginGuiManager::instance().isEditorOpen(&holder_); }));
  }

  // Must stay before env_, whose initialiser reads this path.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  void* fake_ = nullptr;
  TwFakeVst2Control* control_ = nullptr;
  PluginFactory holder_;
};

TEST_F(Vst2EditorWindowTest, TheEditorOpensOnThePanelAndIdlesOnlyWhileOpen) {
  Vst2Plugin* plugin = load(test::Vst2FakePluginPath());
  open(plugin);
  const EditorHostRecord record = plugin->getEditorHostRecord();
  ASSERT_EQ(record.valid, 1);
  EXPECT_EQ(control_->editOpenWindow.load(), reinterpret_cast<intptr_t>(record.window));
  const int before = control_->editIdleCalls.load();
  // 150 ms leaves room for about four 33 ms ticks, so one late tick does not fail the test.
  Pump(150);
  EXPECT_GT(control_->editIdleCalls.load(), before) << "the window's 33 ms idle reaches the editor";

  PluginGuiManager::instance().closeEditor(plugin);
  Pump(20);
  EXPECT_FALSE(plugin->isEditorShown());
  EXPECT_EQ(control_->editOpenWindow.load(), 0);
  // Counted only after the close has been pumped through, so an idle call made during closing is
  // not mistaken for a timer that lives on.
  const int after = control_->editIdleCalls.load();
  Pump(150);
  EXPECT_EQ(control_->editIdleCalls.load(), after);
}

}  // namespace
}  // namespace tw
