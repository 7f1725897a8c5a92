#include "plugins/plugin_session_access.h"

#include <mutex>
#include <utility>

namespace tw {
namespace {

std::mutex gAccessMutex;
PluginSessionAccess gAccess;

}  // namespace

void SetPluginSessionAccess(PluginSessionAccess access) {
  std::lock_guard<std::mutex> lock(gAccessMutex);
  gAccess = std::move(access);
}

PluginSessionAccess GetPluginSessionAccess() {
  std::lock_guard<std::mutex> lock(gAccessMutex);
  return gAccess;
}

}  // namespace tw
