/*
 * Keeps one process-wide provider of editor windows and forwards requests to it. A provider
 * function that isn't set gives null or false instead of a call.
 */
#include "plugins/plugin_editor_host.h"

#include <mutex>
#include <utility>

namespace tw {
namespace {

std::mutex gProviderMutex;
PluginEditorHostProvider gProvider;

// Returns a copy so the provider's functions run without the lock; one that installs another
// provider would otherwise deadlock.
PluginEditorHostProvider CurrentProvider() {
  std::lock_guard<std::mutex> lock(gProviderMutex);
  return gProvider;
}

}  // namespace

void InstallPluginEditorHostProvider(PluginEditorHostProvider provider) {
  std::lock_guard<std::mutex> lock(gProviderMutex);
  gProvider = std::move(provider);
}

IPluginEditorHost* CreateWin32PluginEditorHost(const std::string& title, int width, int height) {
  PluginEditorHostProvider provider = CurrentProvider();
  return provider.create ? provider.create(title, width, height) : nullptr;
}

bool GetMainShellWindowOrigin(int& x, int& y) {
  PluginEditorHostProvider provider = CurrentProvider();
  return provider.mainWindowOrigin && provider.mainWindowOrigin(x, y);
}

}  // namespace tw
