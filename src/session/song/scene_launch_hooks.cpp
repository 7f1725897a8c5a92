#include "session/song/scene_launch_hooks.h"

#include <utility>

namespace tw {

namespace {
SceneLaunchHooks& Installed() {
  static SceneLaunchHooks hooks;
  return hooks;
}
}  // namespace

void SetSceneLaunchHooks(SceneLaunchHooks hooks) { Installed() = std::move(hooks); }

const SceneLaunchHooks& GetSceneLaunchHooks() { return Installed(); }

}  // namespace tw
