#include "plugin_hosts/vst3/vst3_edit_hooks.h"

#include <mutex>

namespace tw {
namespace {
std::mutex g_mutex;
Vst3EditHooks g_hooks;
}  // namespace

void SetVst3EditHooks(Vst3EditHooks hooks) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hooks = std::move(hooks);
}

Vst3EditHooks GetVst3EditHooks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_hooks;
}

}  // namespace tw
