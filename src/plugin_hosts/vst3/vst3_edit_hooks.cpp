#include "plugin_hosts/vst3/vst3_edit_hooks.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tw {
namespace {

const Vst3EditHooks kNoHooks{};
std::atomic<const Vst3EditHooks*> g_current{nullptr};
// Serialises the installations only; readers never take it.
std::mutex g_installMutex;

// Every table ever installed, kept to the end of the process: a plug-in may still be calling
// through the one a new installation replaced. The program installs one at start-up, tests a few.
std::vector<std::unique_ptr<const Vst3EditHooks>>& InstalledTables() {
  static auto* tables = new std::vector<std::unique_ptr<const Vst3EditHooks>>();
  return *tables;
}

}  // namespace

void SetVst3EditHooks(Vst3EditHooks hooks) {
  auto table = std::make_unique<const Vst3EditHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(g_installMutex);
  g_current.store(table.get(), std::memory_order_release);
  InstalledTables().push_back(std::move(table));
}

const Vst3EditHooks& GetVst3EditHooks() {
  const Vst3EditHooks* current = g_current.load(std::memory_order_acquire);
  return current ? *current : kNoHooks;
}

}  // namespace tw
