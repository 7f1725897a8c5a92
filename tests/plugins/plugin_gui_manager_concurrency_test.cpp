// The editor registry shared between the UI thread, which opens, closes and destroys editor
// windows, and the core thread, which asks whether editors are open and forgets holders' windows
// meanwhile. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "support/stub_editor_host.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

std::atomic<std::thread::id> gUiThread;

class QuietHost;
// Every window alive, UI thread only: windows whose entry the core thread forgot are left to
// their owner, which here is the test.
std::set<QuietHost*> gAlive;

class QuietHost final : public test::StubEditorHost {
 public:
  QuietHost() : StubEditorHost(10) { gAlive.insert(this); }
  ~QuietHost() override { gAlive.erase(this); }
};

class QuickEditor : public test::StubPlugin {
 public:
  explicit QuickEditor(PluginFactory* owner) : StubPlugin(owner, 48000, 64, "Quick", "/plugins/quick.vst3") {}
  bool isEditorShown() override { return shown.load(); }
  void Show() override { shown.store(true); }
  void Hide() override { shown.store(false); }
  std::atomic<bool> shown{false};
};

TEST(PluginGuiManagerConcurrencyTest, TheCoreThreadQueriesAndForgetsWhileTheUiThreadOpensAndCloses) {
  gUiThread.store(std::this_thread::get_id());
  RuntimeUiHooks hooks;
  hooks.isUiThread = [] { return std::this_thread::get_id() == gUiThread.load(); };
  // Delayed confirmations are dropped: the race is about the registry, not the retries.
  hooks.dispatcherPost = [](std::function<void()>) {};
  hooks.schedulerSchedule = [](int, std::function<void()>) {};
  PublishRuntimeUiHooks(hooks);
  PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
  PluginEditorHostProvider provider;
  provider.create = [](const std::string&, int, int) -> IPluginEditorHost* { return new QuietHost(); };
  InstallPluginEditorHostProvider(provider);

  constexpr int kHolders = 4;
  std::vector<std::unique_ptr<PluginFactory>> holders;
  std::vector<std::shared_ptr<QuickEditor>> plugins;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<PluginFactory>());
    plugins.push_back(std::make_shared<QuickEditor>(holders.back().get()));
    holders.back()->adoptPlugin(std::shared_ptr<IPlugin>(plugins.back()));
  }
  std::atomic<bool> stop{false};
  std::thread core([&] {
    int round = 0;
    while (!stop.load()) {
      for (auto& h : holders) {
        h->isEditorOpen();
        PluginGuiManager::instance().hasEditorWindow(h.get());
      }
      if (++round % 7 == 0) PluginGuiManager::instance().forgetEditorWindow(holders[round % kHolders].get());
    }
  });
  PluginGuiManager& gui = PluginGuiManager::instance();
  for (int round = 0; round < 3000; ++round) {
    const int i = round % kHolders;
    switch (round % 3) {
      case 0: gui.openEditor(plugins[static_cast<size_t>(i)].get()); break;
      case 1: gui.closeEditor(plugins[static_cast<size_t>(i)].get()); break;
      default: gui.destroyEditorWindow(holders[static_cast<size_t>(i)].get()); break;
    }
  }
  stop.store(true);
  core.join();
  CloseAllPluginEditorWindowsForShutdown();
  for (auto& h : holders) EXPECT_FALSE(gui.hasEditorWindow(h.get()));
  for (auto& h : holders) EXPECT_FALSE(h->editorAttached.load());
  while (!gAlive.empty()) (*gAlive.begin())->destroy();
  holders.clear();
  InstallPluginEditorHostProvider({});
  ClearRuntimeContext();
  ClearRuntimeUiHooks();
}

// The core destroys the holder while the UI thread is making its editor window: the window is
// not registered for the holder that is gone, and the holder is never touched after it went.
TEST(PluginGuiManagerConcurrencyTest, AHolderTheCoreDestroysWhileItsWindowIsMadeGetsNoEntry) {
  gUiThread.store(std::this_thread::get_id());
  RuntimeUiHooks hooks;
  hooks.isUiThread = [] { return std::this_thread::get_id() == gUiThread.load(); };
  hooks.dispatcherPost = [](std::function<void()>) {};
  hooks.schedulerSchedule = [](int, std::function<void()>) {};
  PublishRuntimeUiHooks(hooks);
  PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
  static std::unique_ptr<PluginFactory> doomed;
  doomed = std::make_unique<PluginFactory>();
  PluginFactory* const key = doomed.get();
  auto plugin = std::make_shared<QuickEditor>(doomed.get());
  doomed->adoptPlugin(std::shared_ptr<IPlugin>(plugin));
  PluginEditorHostProvider provider;
  provider.create = [](const std::string&, int, int) -> IPluginEditorHost* {
    std::thread core([] { doomed.reset(); });
    core.join();
    return new QuietHost();
  };
  InstallPluginEditorHostProvider(provider);

  PluginGuiManager& gui = PluginGuiManager::instance();
  gui.openEditor(plugin.get());
  EXPECT_EQ(doomed, nullptr);
  EXPECT_FALSE(gui.hasEditorWindow(key));
  EXPECT_TRUE(gAlive.empty()) << "the window made for it is gone too";
  EXPECT_FALSE(plugin->shown.load());
  while (!gAlive.empty()) (*gAlive.begin())->destroy();
  InstallPluginEditorHostProvider({});
  ClearRuntimeContext();
  ClearRuntimeUiHooks();
}

}  // namespace
}  // namespace tw
