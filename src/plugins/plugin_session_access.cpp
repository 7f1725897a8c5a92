#include "plugins/plugin_session_access.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tw {
namespace {

const PluginSessionAccess kNoSession{};
std::atomic<const PluginSessionAccess*> gCurrent{nullptr};
// Serialises the installations only; readers never take it.
std::mutex gInstallMutex;

// Every set ever installed, kept to the end of the process: a reader on another thread may still
// be calling through the one a new installation replaced. The program installs one at start-up,
// tests a few.
std::vector<std::unique_ptr<const PluginSessionAccess>>& InstalledSets() {
  static auto* sets = new std::vector<std::unique_ptr<const PluginSessionAccess>>();
  return *sets;
}

}  // namespace

void SetPluginSessionAccess(PluginSessionAccess access) {
  auto set = std::make_unique<const PluginSessionAccess>(std::move(access));
  std::lock_guard<std::mutex> lock(gInstallMutex);
  gCurrent.store(set.get(), std::memory_order_release);
  InstalledSets().push_back(std::move(set));
}

const PluginSessionAccess& GetPluginSessionAccess() {
  const PluginSessionAccess* current = gCurrent.load(std::memory_order_acquire);
  return current ? *current : kNoSession;
}

}  // namespace tw
