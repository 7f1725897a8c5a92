#pragma once
// The editor window tests under a display: the test thread is the UI thread, work posted to it
// and delayed calls run on GLib's default loop, which the test iterates, and the main shell
// window and the GTK editor host windows stand as in the program. One slot holder, `holder_`,
// takes the plug-in whose editor a test shows.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "platform/display.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "support/scoped_env.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/plugin_editor_host_window.h"

namespace tw::test {

// Runs `fn` on GLib's default loop once `delayMs` passed (at the next iteration for 0 or less).
inline void PostOnLoop(int delayMs, std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (delayMs <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, call, drop);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delayMs), run, call, drop);
  }
}

class EditorWindowFixture : public ::testing::Test {
 protected:
  // Publishes the UI hooks on the loop and the runtime context, makes the main shell window
  // with `title` and installs the GTK editor host windows. Call under ASSERT_NO_FATAL_FAILURE.
  void startEditorUi(const char* title) {
    ASSERT_TRUE(platform::InitDisplay()) << "needs a display (xvfb-run)";
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    hooks.dispatcherPost = [](std::function<void()> fn) { PostOnLoop(0, std::move(fn)); };
    hooks.schedulerSchedule = [](int delayMs, std::function<void()> fn) { PostOnLoop(delayMs, std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
    ASSERT_TRUE(EnsureMainShellFrameForStartup(title));
    InstallGtkPluginEditorHostProvider();
  }
  void TearDown() override {
    CloseAllPluginEditorWindowsForShutdown();
    holder_.shutdownPlugin();
    InstallPluginEditorHostProvider({});
    DestroyMainShellWindowForShutdown();
    Pump(20);
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
  }

  static void Pump(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Pumps until `done` holds, at most about half a minute, so a busy machine only makes it slower.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) Pump(10);
    return done();
  }
  // Opens the editor of `plugin` (held by `holder_`) and pumps until the manager has it open.
  void openEditor(IPlugin* plugin) {
    PluginGuiManager::instance().openEditor(plugin);
    ASSERT_TRUE(PumpUntil([&] { return PluginGuiManager::instance().isEditorOpen(&holder_); }));
  }

  ScopedTempDir dir_;
  ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  PluginFactory holder_;
};

}  // namespace tw::test
